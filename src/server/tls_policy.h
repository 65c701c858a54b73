// The agent's TLS is the same on every machine. OpenSSL starts without any
// configuration file (neither the host's openssl.cnf nor one named by
// OPENSSL_CONF), so no host file decides a handshake, and every TLS context
// the agent makes gets the agent's own policy: TLS 1.2 at least, OpenSSL's
// security level 2 (keys of 112 bits of strength and up: RSA from 2048 bits),
// and X25519 first among the key exchanges, then P-256 and P-384. The ciphers
// are OpenSSL's defaults at that level.
#pragma once

#include <openssl/ssl.h>

namespace zanto {

// The key exchanges offered, in order; a TLS 1.3 handshake sends a key share
// for the first alone, and a server that takes none of it asks for another.
inline constexpr const char* tlsGroups = "X25519:P-256:P-384";

// Starts OpenSSL for the process without reading a configuration file; once,
// whatever the thread. It must come before libcurl's global init, which asks
// OpenSSL to load the file: once OpenSSL has started without it, that
// request, and every later one, does nothing. False when OpenSSL cannot start.
bool startTlsWithoutConfiguration();

// Puts the policy on `context`; false when OpenSSL refuses a part of it.
bool applyTlsPolicy(SSL_CTX* context);

}  // namespace zanto
