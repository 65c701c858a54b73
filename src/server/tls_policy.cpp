#include "server/tls_policy.h"

namespace zanto {

bool startTlsWithoutConfiguration() {
  static const bool started = OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  return started;
}

bool applyTlsPolicy(SSL_CTX* context) {
  SSL_CTX_set_security_level(context, 2);
  // 0 as the ceiling: the highest version OpenSSL knows, TLS 1.3.
  return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(context, 0) == 1 && SSL_CTX_set1_groups_list(context, tlsGroups) == 1;
}

}  // namespace zanto
