// Owners of libcurl's handles: each handle is released by the one call that
// frees its kind, when its owner goes. CURL, CURLM and CURLSH are all `void`
// to the compiler, so the kind is in the owner's type, never in the pointer's.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace zanto::curl {

template <auto cleanup>
struct Release {
  template <typename Handle>
  void operator()(Handle* handle) const {
    (void)cleanup(handle);
  }
};

using Easy = std::unique_ptr<CURL, Release<&curl_easy_cleanup>>;
using Multi = std::unique_ptr<CURLM, Release<&curl_multi_cleanup>>;
using Share = std::unique_ptr<CURLSH, Release<&curl_share_cleanup>>;
using Url = std::unique_ptr<CURLU, Release<&curl_url_cleanup>>;
using Text = std::unique_ptr<char, Release<&curl_free>>;

}  // namespace zanto::curl
