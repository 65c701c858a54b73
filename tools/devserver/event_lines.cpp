#include "event_lines.h"

#include "json_values.h"

namespace zanto::devserver {
namespace {

using nlohmann::json;

constexpr std::size_t maxShownOutput = 120;

std::string count(const json& object, const char* key) {
  auto found = object.find(key);
  return std::to_string(found != object.end() && found->is_array() ? found->size() : 0);
}

std::string firstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (text.size() <= maxShownOutput) return std::string(text);
  // Cut on a UTF-8 character boundary so the line stays readable.
  std::size_t cut = maxShownOutput;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace

std::string shown(const json& object, const char* key) {
  if (!object.is_object()) return "-";
  auto found = object.find(key);
  if (found == object.end()) return "-";
  return dumped(*found);
}

std::string enrollLine(std::string_view agentId, const json& document) {
  return "enroll " + std::string(agentId) + " hostname=" + shown(document, "hostname") +
         " os=" + shown(document, "os");
}

std::string checkinLine(std::string_view agentId, const json& document) {
  json metrics = document.is_object() ? document.value("metrics", json()) : json();
  std::string line = "checkin " + std::string(agentId) + " cpu=" + shown(metrics, "cpu") +
                     " ram=" + shown(metrics, "ram") + " disk=" + shown(metrics, "disk");
  if (document.is_object()) {
    auto inventory = document.find("inventory");
    if (inventory != document.end() && inventory->is_object()) {
      line += " inventory hostname=" + shown(*inventory, "hostname") +
              " os_version=" + shown(*inventory, "os_version") + " disks=" + count(*inventory, "disks") +
              " software=" + count(*inventory, "software") + " services=" + count(*inventory, "services");
    }
  }
  return line;
}

std::string resultLine(std::string_view agentId, const json& document) {
  std::string line = "result " + std::string(agentId) + " command=" + shown(document, "id") +
                     " exit_code=" + shown(document, "exit_code");
  auto output = document.find("output");
  std::string text = output != document.end() && output->is_string() ? output->get<std::string>() : "";
  line += " output=" + dumped(firstLine(text));
  if (document.contains("patches")) line += " patches=" + count(document, "patches");
  return line;
}

}  // namespace zanto::devserver
