/* The static program never enters the C library's NSS: a static glibc
 * that does loads the machine's own NSS modules, built for another glibc,
 * and may crash in them. Names go through c-ares, which reads /etc/hosts
 * and /etc/resolv.conf itself. One call into NSS is left in c-ares, a
 * service-name lookup that libcurl never reaches (it passes the port as a
 * number, ARES_AI_NUMERICSERV); the static link binds that call here
 * (--wrap), so the C library's lookup is not in the program at all. */
#include <errno.h>
#include <netdb.h>
#include <stddef.h>

int __wrap_getservbyname_r(const char* name, const char* protocol, struct servent* entry, char* buffer,
                           size_t size, struct servent** result);

int __wrap_getservbyname_r(const char* name, const char* protocol, struct servent* entry, char* buffer,
                           size_t size, struct servent** result) {
  (void)name;
  (void)protocol;
  (void)entry;
  (void)buffer;
  (void)size;
  *result = NULL;
  return ENOENT;
}
