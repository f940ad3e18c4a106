#!/bin/sh
# Runs a command in a network namespace of its own, for the peer-connection tests against
# aiortc: loopback up, and a veth pair 10.200.0.1/24 - 10.200.0.2/24 with a default route
# (aioice gathers no candidate on loopback). Nothing leaves the namespace.
# Sets RTC_TEST_NETNS=1 for the command. Exits 77 (skipped) without root or namespaces.
if [ "$(id -u)" != 0 ]; then
    echo "run_in_netns: skipped, the network namespace needs root"
    exit 77
fi
if ! unshare --net true 2>/dev/null; then
    echo "run_in_netns: skipped, cannot create a network namespace"
    exit 77
fi
exec unshare --net sh -c '
    set -e
    ip link set lo up
    ip link add rtc-v0 type veth peer name rtc-v1
    ip addr add 10.200.0.1/24 dev rtc-v0
    ip addr add 10.200.0.2/24 dev rtc-v1
    ip link set rtc-v0 up
    ip link set rtc-v1 up
    ip route add default via 10.200.0.2 dev rtc-v0
    export RTC_TEST_NETNS=1
    exec "$@"' run_in_netns "$@"
