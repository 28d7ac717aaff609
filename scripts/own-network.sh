#!/bin/sh
# own-network.sh COMMAND [ARG...]: runs a test in a network namespace of its own, so that tests
# of the local edition, whose programs listen on fixed ports, run side by side. Root, or a
# kernel that lets users create namespaces (Debian's default), is all it needs; CMake runs it
# once with "true" to decide whether those tests run this way or one at a time.
#
# Inside, only loopback exists: the test starts its own MongoDB stand-in rather than the
# run's shared one, and the kernel hands out no outgoing ports in the range the fixed ports
# lie in (60000 and up), so no connection of the test can take one of them first.
exec unshare --net --map-root-user -- /bin/sh -c '
  ip link set lo up || exit 97
  echo "32768 59999" > /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  unset KAVREL_TEST_MONGODB_URI
  exec "$@"' own-network "$@"
