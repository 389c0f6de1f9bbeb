#!/bin/sh
# DNS filtering end to end, as a user runs it: the service (under its runner, in a temporary
# VELNOR_ROOT) with vnetflt and web protection on, in a client network namespace joined by a
# veth pair to a server namespace where two resolvers answer every *.test name: dnsmasq (a
# real resolver, one thread) at 198.18.0.2, and at 198.18.0.3 the load generator's own
# answerer (several threads, a batch per system call), so that the runs at full rate measure
# the filter and not the resolver. The uas set holds 1,000,000 blocked names (b0000000.test
# to b0999999.test) made with velnor-sigmake.
#
# Everything twice: on the machine as it is (quiet), then under a generated load of twice as
# many spinning processes as processors (loaded). In each, in rotated order, repeated (three
# times by default), each case at 1 in flight and 32 in flight through dnsmasq, and at 64 in
# flight through the answerer:
#   no filter          the load generator's sockets carry vnetflt's firewall mark and no
#                      service runs: nothing is queued
#   trivial responder  the same marked queries queued to an NFQUEUE program that accepts
#                      every batch it reads with one batch verdict
#   reading responder  the same, but it reads each packet whole and looks the query's name
#                      up (its MD5 among those of 1,000,000 names): the least a filter does
#   Velnor, ...        unmarked queries, diverted by vnetflt's chains to the kernel queue the
#                      service's packet threads read:
#                      allowed names never asked, allowed names asked before, blocked names
# With several folders of programs (PROGRAMS, below), each one's service is started for its
# cases of a repetition and stopped after them, so that two builds (one unchanged, one
# changed) are measured side by side in one run, each in a VELNOR_ROOT of its own.
# Prints the median of each figure, the machine's load before and after, the generator's
# rate with no filter (so that the reader sees it is not what limits the others: at least
# 250,000 queries/s on an 8-core machine), and the ratios the filter aims at (at 64 in
# flight, allowed >= 0.8 of the trivial responder's queries/s at no more than twice its CPU
# per query; at 32 in flight through dnsmasq, allowed and blocked >= 0.8 of no filter;
# blocked p99 under 5 ms with none lost; allowed p50 at most 20 us above no filter at 1 in
# flight), and per query the CPU time the service and vnetflt spent and their threads'
# wake-ups (from schedstat and their voluntary switches, over each run; a responder's own
# for its row). Each measurement starts once the service and vnetflt are idle.
#
# Then, one in flight, in rounds: queries 20 a second as a desktop makes them (spaced)
# and back to back, for names never asked, with the service's and vnetflt's looks without
# sleeping on and off (their setting "SpinAfterEvents" switched in the run, in turned order),
# beside no filter and the two responders spaced the same way: p50 and p99, the CPU time
# and wake-ups per query as above, and what the looks found (the counters the service and
# vnetflt publish).
#
#   sudo drivers/netfilter/bench/web_filter_e2e_bench.sh [BUILD_DIR] [REPETITIONS] [PROGRAMS...]
#
# BUILD_DIR defaults to build/release (bin/, signatures/ and the load generator); each of
# PROGRAMS (by default BUILD_DIR/bin) is a folder of the service's programs (a copy of a
# build's bin/), measured beside the others. Needs root, dnsmasq and iptables; everything it
# makes goes with it.
set -eu

build=${1:-build/release}
reps=${2:-3}
if [ $# -gt 2 ]; then shift 2; else set -- "$build/bin"; fi
programs=$#        # the folders of programs measured, named 1 to N in the results
load="$build/drivers/netfilter/bench_drivers_netfilter_dns_load_bench"
queue=100          # the responder's queue, outside vnetflt's numbers
serial=5000        # queries of a 1-in-flight run
resolved=60000     # queries of a 32-in-flight run through dnsmasq
parallel=200000    # queries of a 64-in-flight run through the answerer
spaced=200         # queries of a spaced run (10 s at 20 a second)
spacing=50000      # microseconds between two spaced queries
backToBack=5000    # queries of a back-to-back run of the looks' comparison
rounds=2           # of the looks' comparison, each setting first in every other
sigmake="$build/tools/signatures/velnor-sigmake"
for need in "$sigmake" "$load"; do
    [ -x "$need" ] || { echo "missing $need (build the release preset)" >&2; exit 1; }
done
i=1
for folder in "$@"; do
    for need in "$folder/Velnor.Windows.Service" "$folder/velnor-service-runner"; do
        [ -x "$need" ] || { echo "missing $need" >&2; exit 1; }
    done
    eval "bin$i=\$folder"
    i=$((i + 1))
done
command -v dnsmasq > /dev/null || { echo "dnsmasq is not installed" >&2; exit 1; }

client=vwfc$$
server=vwfs$$
root=$(mktemp -d)
runner=""
serviceRoot=""     # the running service's VELNOR_ROOT
resolver=""
answerer=""
responder=""
busy=""
cleanup() {
    [ -n "$busy" ] && kill "$busy" 2>/dev/null && wait "$busy" 2>/dev/null
    [ -n "$responder" ] && kill "$responder" 2>/dev/null && wait "$responder" 2>/dev/null
    [ -n "$runner" ] && kill "$runner" 2>/dev/null && wait "$runner" 2>/dev/null
    [ -n "$resolver" ] && kill "$resolver" 2>/dev/null && wait "$resolver" 2>/dev/null
    [ -n "$answerer" ] && kill "$answerer" 2>/dev/null && wait "$answerer" 2>/dev/null
    ip netns del "$client" 2>/dev/null || true
    ip netns del "$server" 2>/dev/null || true
    rm -rf "$root"
}
trap cleanup EXIT INT TERM
chmod 755 "$root"

# --- the namespaces and the resolvers ----------------------------------------------------
ip netns add "$client"
ip netns add "$server"
ip -n "$client" link add vc type veth peer name vs netns "$server"
ip -n "$client" addr add 198.18.0.1/24 dev vc
ip -n "$server" addr add 198.18.0.2/24 dev vs
ip -n "$server" addr add 198.18.0.3/24 dev vs
for ns in "$client" "$server"; do ip -n "$ns" link set lo up; done
ip -n "$client" link set vc up
ip -n "$server" link set vs up
ip netns exec "$server" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --user=root --listen-address=198.18.0.2 --bind-interfaces --pid-file= \
    --address=/test/198.18.0.2 > "$root/dnsmasq.log" 2>&1 &
resolver=$!
ip netns exec "$server" "$load" answer --address 198.18.0.3 > "$root/answerer.log" 2>&1 &
answerer=$!

# --- the signature set: the bundled one with a uas set of 1,000,000 blocked names ----------
mkdir -p "$root/signatures"
cp "$build"/signatures/*.cdb "$root/signatures/"
rm -f "$root/signatures"/uas*.cdb
awk 'BEGIN { for (i = 0; i < 1000000; i++) printf "3 b%07d.test/\n", i }' > "$root/blocked.txt"
"$sigmake" --set uas --out "$root/signatures" --version 2 "$root/blocked.txt" > /dev/null
rm -f "$root/blocked.txt"
# Each service its own root, installed by its own programs.
i=1
while [ "$i" -le "$programs" ]; do
    eval "folder=\$bin$i"
    mkdir -p "$root/s$i"
    chmod 755 "$root/s$i"
    VELNOR_ROOT="$root/s$i" "$folder/Velnor.Windows.Service" --install > /dev/null
    mkdir -p "$root/s$i/var/lib/VELNOR/Granite/Signatures"
    cp "$root/signatures"/*.cdb "$root/s$i/var/lib/VELNOR/Granite/Signatures/"
    i=$((i + 1))
done

run() {  # IN_FLIGHT QUERIES [load options...]: one line of figures
    inflight=$1
    queries=$2
    shift 2
    ip netns exec "$client" "$load" load --in-flight "$inflight" --queries "$queries" "$@"
}
figure() { echo "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
tree() {  # PID: it and every process under it
    echo "$1"
    for child in $(ps -o pid= --ppid "$1"); do tree "$child"; done
}
spent() {  # PIDS...: "ns runs sleeps" every thread of the processes spent so far
    s=$("$load" spent "$@")
    echo "$(figure ns "$s") $(figure runs "$s") $(figure sleeps "$s")"
}
waitIdle() {  # PIDS...: until they spent under 2 ms in a fifth of a second (at most a minute):
    # work left from one measurement (the blocked-site log writing a burst's rows) does not
    # weigh on the next
    [ $# -gt 0 ] || return 0
    tries=0
    while [ "$tries" -lt 300 ]; do
        idle0=$(figure ns "$("$load" spent "$@")")
        sleep 0.2
        idle1=$(figure ns "$("$load" spent "$@")")
        awk -v a="$idle0" -v b="$idle1" 'BEGIN { exit !(b - a < 2000000) }' && return
        tries=$((tries + 1))
    done
}
perQuery() {  # SPENT_BEFORE SPENT_AFTER QUERIES: CPU microseconds and wake-ups per query
    echo "$1 $2" | awk -v q="$3" '{ printf "%.1f %.2f", ($4 - $1) / 1000 / q, ($6 - $3) / q }'
}
vnetfltChains() { ip netns exec "$client" iptables-save -t mangle | grep -q 'VNETFLT-'; }

startService() {  # N: the N-th folder's service, started in the client's namespace (it starts
    # vnetflt there), with the allowed names asked before asked once, so that their
    # verdicts are cached (each blocked name goes to the engine the first time)
    eval "folder=\$bin$1"
    : > "$root/service$1.log"
    ip netns exec "$client" env VELNOR_ROOT="$root/s$1" "$folder/velnor-service-runner" \
        "$folder/Velnor.Windows.Service" >> "$root/service$1.log" 2>&1 &
    runner=$!
    serviceRoot="$root/s$1"
    tries=0
    until grep -q "the packet thread runs" "$root/service$1.log" 2>/dev/null && vnetfltChains; do
        tries=$((tries + 1))
        [ "$tries" -lt 240 ] || { echo "web protection did not start" >&2; tail -20 "$root/service$1.log" >&2; exit 1; }
        sleep 0.5
    done
    run 16 10000 --server 198.18.0.2 --names 'c%u.test' > /dev/null
}
stopService() {  # and until vnetflt's chains are gone
    kill "$runner"
    wait "$runner" 2>/dev/null || true
    runner=""
    serviceRoot=""
    tries=0
    while vnetfltChains; do
        tries=$((tries + 1))
        [ "$tries" -lt 100 ] || { echo "vnetflt's chains stay after the service stopped" >&2; exit 1; }
        sleep 0.1
    done
}

startResponder() {  # [--read]: a responder, with the marked queries queued to it
    ip netns exec "$client" "$load" respond --queue $queue "$@" &
    responder=$!
    # Until it listens on its queue (the reading one first digests its names).
    tries=0
    # shellcheck disable=SC2016
    until ip netns exec "$client" awk -v q=$queue '$1 == q { f = 1 } END { exit !f }' \
          /proc/net/netfilter/nfnetlink_queue; do
        tries=$((tries + 1))
        [ "$tries" -lt 300 ] || { echo "the responder does not listen on its queue" >&2; exit 1; }
        sleep 0.1
    done
    ip netns exec "$client" iptables -t mangle -A OUTPUT -p udp --dport 53 \
        -m mark --mark 0x564e0000/0xffff0000 -j NFQUEUE --queue-num $queue
}
startFor() {  # CASE: the responder the case measures, if any; its process is then the one counted
    pids=""
    case $1 in
        responder) startResponder ;;
        reader) startResponder --read ;;
        *) [ -n "$runner" ] && pids=$(tree "$runner"); return 0 ;;
    esac
    pids=$responder
}
stopResponder() {
    ip netns exec "$client" iptables -t mangle -D OUTPUT -p udp --dport 53 \
        -m mark --mark 0x564e0000/0xffff0000 -j NFQUEUE --queue-num $queue
    kill "$responder"
    wait "$responder" 2>/dev/null || true
    responder=""
}

measure() {  # PHASE CASE REPETITION [PROGRAMS]: one line of results.PHASE, the case named CASE@PROGRAMS
    # for a service's
    case $2 in
        nofilter | responder | reader) one="--names f%u.test --mark"; many="$one" ;;
        fresh) one="--names n$1$3$4s%u.test"; many="--names n$1$3$4p%u.test" ;;
        asked) one="--names c%u.test --random 10000"; many="$one" ;;
        blocked) one="--names b%07u.test --random 1000000"; many="$one" ;;
    esac
    row=$2
    [ $# -gt 3 ] && row="$2@$4"
    startFor "$2"
    # shellcheck disable=SC2086
    waitIdle $pids
    # shellcheck disable=SC2086
    s0=$(spent $pids)
    # shellcheck disable=SC2086
    one1=$(run 1 $serial --server 198.18.0.2 $one)
    # shellcheck disable=SC2086
    s1=$(spent $pids)
    # shellcheck disable=SC2086
    many64=$(run 64 $parallel --server 198.18.0.3 $many)
    # shellcheck disable=SC2086
    s2=$(spent $pids)
    # shellcheck disable=SC2086
    waitIdle $pids
    # shellcheck disable=SC2086
    s3=$(spent $pids)
    # shellcheck disable=SC2086
    many32=$(run 32 $resolved --server 198.18.0.2 $many)
    # shellcheck disable=SC2086
    s4=$(spent $pids)
    if [ -n "$responder" ]; then
        stopResponder
    fi
    # 1: case; 2-4: 1 in flight q/s, p50, p99; 5-7: 64 in flight q/s, p50, p99; 8-10: lost,
    # answered, forged (64 in flight); 11-12, 13-14: CPU us and wake-ups per query, 1 and 64
    # in flight; 15-17: 32 in flight through dnsmasq q/s, p50, p99; 18-19: its CPU us and
    # wake-ups per query; 20: its lost.
    echo "$row $(figure qps "$one1") $(figure p50 "$one1") $(figure p99 "$one1") $(figure qps "$many64") $(figure p50 "$many64") $(figure p99 "$many64") $(figure lost "$many64") $(figure answered "$many64") $(figure forged "$many64") $(perQuery "$s0" "$s1" $serial) $(perQuery "$s1" "$s2" $parallel) $(figure qps "$many32") $(figure p50 "$many32") $(figure p99 "$many32") $(perQuery "$s3" "$s4" $resolved) $(figure lost "$many32")" >> "$root/results.$1"
}

looks() {  # the looks, found, wasted ns and refusals as busy the service and vnetflt published, summed
    # (none while no service runs)
    for name in vnetflt VelnorService; do
        [ -n "$runner" ] || break
        f="$serviceRoot/run/velnor/drivers/$name.spin"
        [ -r "$f" ] && od -An -t u8 -w32 -N 32 "$f"
    done | awk '{ l += $1; f += $2; w += $3; b += $4 } END { printf "%.0f %.0f %.0f %.0f", l, f, w, b }'
}
setLooks() {  # 1 or 0: the setting, then until each process read it again (the fifth word it publishes)
    key="$serviceRoot/run/velnor/registry/HKLM/SYSTEM/CurrentControlSet/Services/VelnorService"
    mkdir -p "$key"
    if [ "$1" = 1 ]; then printf '\001\000\000\000'; else printf '\000\000\000\000'; fi > "$key/SpinAfterEvents"
    tries=0
    for name in vnetflt VelnorService; do
        f="$serviceRoot/run/velnor/drivers/$name.spin"
        until [ "$(od -An -t u8 -j 32 -N 8 "$f" 2>/dev/null | tr -d ' ')" = "$1" ]; do
            tries=$((tries + 1))
            if [ "$tries" -gt 1000 ]; then echo "$name did not read the looks' setting again" >&2; break; fi
            sleep 0.01
        done
    done
}
measureSpaced() {  # PHASE CASE ROUND [PROGRAMS]
    case $2 in
        nofilter) names="--names z$1$3%u.test --mark" ;;
        responder) names="--names y$1$3%u.test --mark" ;;
        reader) names="--names r$1$3%u.test --mark" ;;
        *) names="--names x$1$2r$3p$4%u.test" ;;
    esac
    case $2 in
        *-b2b) pace="" ; count=$backToBack ;;
        *) pace="--spacing $spacing" ; count=$spaced ;;
    esac
    row=$2
    [ $# -gt 3 ] && row="$2@$4"
    startFor "$2"
    # shellcheck disable=SC2086
    waitIdle $pids
    # shellcheck disable=SC2086
    s0=$(spent $pids)
    l0=$(looks)
    # shellcheck disable=SC2086
    a=$(run 1 $count --server 198.18.0.2 $names $pace)
    # shellcheck disable=SC2086
    s1=$(spent $pids)
    l1=$(looks)
    if [ -n "$responder" ]; then
        stopResponder
    fi
    # 1: case; 2-3: p50, p99; 4-5: CPU us and wake-ups per query; 6-9: looks, found, wasted
    # us per query, refused as busy.
    echo "$row $(figure p50 "$a") $(figure p99 "$a") $(perQuery "$s0" "$s1" "$count") $(echo "$l0 $l1" | awk -v q="$count" '{ printf "%d %d %.1f %d", $5 - $1, $6 - $2, ($7 - $3) / 1000 / q, $8 - $4 }')" >> "$root/spaced.$1"
}

phase() {  # quiet or loaded
    : > "$root/results.$1"
    : > "$root/spaced.$1"
    if [ "$1" = loaded ]; then
        "$load" busy &
        busy=$!
        sleep 1
    fi
    cut -d' ' -f1-3 /proc/loadavg > "$root/load.$1"
    cases="nofilter responder reader"
    i=1
    while [ "$i" -le "$programs" ]; do cases="$cases service$i"; i=$((i + 1)); done
    rep=1
    while [ "$rep" -le "$reps" ]; do
        # Rotate the order, so that no case always runs first or last.
        order=$(echo "$cases" | tr ' ' '\n' | awk -v r="$rep" '{ a[NR] = $0 } END { for (i = 0; i < NR; i++) print a[(i + r - 1) % NR + 1] }')
        for c in $order; do
            case $c in
                service*)
                    p=${c#service}
                    startService "$p"
                    inner=$(echo "fresh asked blocked" | tr ' ' '\n' | awk -v r="$rep" '{ a[NR] = $0 } END { for (i = 0; i < NR; i++) print a[(i + r - 1) % NR + 1] }')
                    for v in $inner; do measure "$1" "$v" "$rep" "$p"; done
                    stopService ;;
                *) measure "$1" "$c" "$rep" ;;
            esac
        done
        rep=$((rep + 1))
    done
    round=0
    while [ "$round" -lt "$rounds" ]; do
        if [ $((round % 2)) = 0 ]; then settings="1 0"; else settings="0 1"; fi
        measureSpaced "$1" nofilter "$round"
        measureSpaced "$1" responder "$round"
        measureSpaced "$1" reader "$round"
        i=1
        while [ "$i" -le "$programs" ]; do
            startService "$i"
            for on in $settings; do
                setLooks "$on"
                if [ "$on" = 1 ]; then measureSpaced "$1" spaced-on "$round" "$i"; measureSpaced "$1" on-b2b "$round" "$i"
                else measureSpaced "$1" spaced-off "$round" "$i"; measureSpaced "$1" off-b2b "$round" "$i"; fi
            done
            setLooks 1
            stopService
            i=$((i + 1))
        done
        round=$((round + 1))
    done
    cut -d' ' -f1-3 /proc/loadavg >> "$root/load.$1"
    if [ -n "$busy" ]; then
        kill "$busy"
        wait "$busy" 2>/dev/null || true
        busy=""
    fi
}

median() {  # FILE CASE COLUMN
    awk -v c="$2" -v k="$3" '$1 == c { print $k }' "$1" | sort -g | awk '{ v[NR] = $1 } END { print (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2 }'
}
total() { awk -v c="$2" -v k="$3" '$1 == c { s += $k } END { print s + 0 }' "$1"; }
# A table's cases: the floors, then each build's own KIND@N for every KIND given.
table_cases() {
    cases="nofilter responder reader"
    n=1
    while [ "$n" -le "$programs" ]; do
        for kind in "$@"; do cases="$cases $kind@$n"; done
        n=$((n + 1))
    done
    echo "$cases"
}

report() {  # quiet or loaded
    results="$root/results.$1"
    spacedResults="$root/spaced.$1"
    echo
    echo "==== $1: load average before $(sed -n 1p "$root/load.$1"), after $(sed -n 2p "$root/load.$1"); $(nproc) cores"
    echo
    echo "$reps rotated repetitions (medians); CPU and wake-ups per query: the service and vnetflt's (a responder's own)"
    echo
    echo "| case | 1 in flight: q/s | p50 / p99 us | CPU us/query | wake-ups/query | 64 in flight (answerer): q/s | p50 / p99 us | CPU us/query | wake-ups/query | lost / asked | 32 in flight (dnsmasq): q/s | p50 / p99 us | CPU us/query | lost |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    for c in $(table_cases fresh asked blocked); do
        case $c in
            nofilter) label="no filter" ;;
            responder) label="trivial NFQUEUE responder" ;;
            reader) label="reading NFQUEUE responder" ;;
            fresh@*) label="Velnor ${c#*@}, allowed names never asked" ;;
            asked@*) label="Velnor ${c#*@}, allowed names asked before" ;;
            blocked@*) label="Velnor ${c#*@}, blocked names" ;;
        esac
        printf '| %s | %.0f | %.0f / %.0f | %.1f | %.2f | %.0f | %.0f / %.0f | %.1f | %.2f | %d / %d | %.0f | %.0f / %.0f | %.1f | %d |\n' "$label" \
            "$(median "$results" $c 2)" "$(median "$results" $c 3)" "$(median "$results" $c 4)" \
            "$(median "$results" $c 11)" "$(median "$results" $c 12)" \
            "$(median "$results" $c 5)" "$(median "$results" $c 6)" "$(median "$results" $c 7)" \
            "$(median "$results" $c 13)" "$(median "$results" $c 14)" \
            "$(total "$results" $c 8)" "$(($(total "$results" $c 8) + $(total "$results" $c 9)))" \
            "$(median "$results" $c 15)" "$(median "$results" $c 16)" "$(median "$results" $c 17)" \
            "$(median "$results" $c 18)" "$(total "$results" $c 20)"
    done
    echo
    awk -v nf="$(median "$results" nofilter 5)" 'BEGIN {
        printf "the load generator with no filter, 64 in flight: %.0f queries/s (it saturates no filter at >= 250000 on 8 cores)\n", nf }'
    awk -v r="$(median "$results" responder 5)" -v nf="$(median "$results" nofilter 5)" \
        -v rd="$(median "$results" reader 5)" 'BEGIN {
        printf "64 in flight, reading responder: %.2f of the trivial responder, %.2f of no filter\n", rd / r, rd / nf }'
    i=1
    while [ "$i" -le "$programs" ]; do
        eval "folder=\$bin$i"
        echo "Velnor $i (programs from $folder):"
        awk -v r="$(median "$results" responder 5)" -v rc="$(median "$results" responder 13)" \
            -v nf="$(median "$results" nofilter 5)" -v nf32="$(median "$results" nofilter 15)" \
            -v f="$(median "$results" "fresh@$i" 5)" -v a="$(median "$results" "asked@$i" 5)" -v b="$(median "$results" "blocked@$i" 5)" \
            -v fc="$(median "$results" "fresh@$i" 13)" -v ac="$(median "$results" "asked@$i" 13)" -v bc="$(median "$results" "blocked@$i" 13)" \
            -v f32="$(median "$results" "fresh@$i" 15)" -v a32="$(median "$results" "asked@$i" 15)" -v b32="$(median "$results" "blocked@$i" 15)" \
            -v p99="$(median "$results" "blocked@$i" 7)" -v n="$(median "$results" nofilter 3)" \
            -v f1="$(median "$results" "fresh@$i" 3)" -v a1="$(median "$results" "asked@$i" 3)" \
            -v lost="$(total "$results" "blocked@$i" 8)" -v forged="$(total "$results" "blocked@$i" 10)" \
            -v answered="$(total "$results" "blocked@$i" 9)" 'BEGIN {
            printf "  64 in flight / trivial responder, rate: allowed never asked %.2f, asked before %.2f (aim >= 0.8), blocked %.2f\n", f / r, a / r, b / r
            printf "  64 in flight / trivial responder, CPU per query: allowed never asked %.2f, asked before %.2f (aim <= 2), blocked %.2f\n", fc / rc, ac / rc, bc / rc
            printf "  64 in flight / no filter: allowed never asked %.2f, asked before %.2f\n", f / nf, a / nf
            printf "  32 in flight through dnsmasq / no filter: allowed never asked %.2f, asked before %.2f, blocked %.2f (aim >= 0.8)\n", f32 / nf32, a32 / nf32, b32 / nf32
            printf "  blocked at 64 in flight: p99 %.0f us (aim < 5000), lost %d, forged answers %d of %d\n", p99, lost, forged, answered
            printf "  p50 added over no filter at 1 in flight: never asked %+.0f us, asked before %+.0f us\n", f1 - n, a1 - n
        }'
        i=$((i + 1))
    done
    echo
    echo "One in flight, names never asked, $spaced queries 20 a second (spaced) and $backToBack back to back per round, $rounds rounds (medians)"
    echo
    echo "| case | p50 us | p99 us | CPU us/query | wake-ups/query | looks / found / wasted us per query / refused as busy |"
    echo "|---|---|---|---|---|---|"
    for c in $(table_cases spaced-on spaced-off on-b2b off-b2b); do
        case $c in
            nofilter) label="no filter, spaced" ;;
            responder) label="trivial NFQUEUE responder, spaced" ;;
            reader) label="reading NFQUEUE responder, spaced" ;;
            spaced-on@*) label="Velnor ${c#*@}, spaced, looks on" ;;
            spaced-off@*) label="Velnor ${c#*@}, spaced, looks off" ;;
            on-b2b@*) label="Velnor ${c#*@}, back to back, looks on" ;;
            off-b2b@*) label="Velnor ${c#*@}, back to back, looks off" ;;
        esac
        printf '| %s | %.0f | %.0f | %.1f | %.2f | %.0f / %.0f / %.1f / %.0f |\n' "$label" "$(median "$spacedResults" $c 2)" \
            "$(median "$spacedResults" $c 3)" "$(median "$spacedResults" $c 4)" "$(median "$spacedResults" $c 5)" \
            "$(median "$spacedResults" $c 6)" "$(median "$spacedResults" $c 7)" "$(median "$spacedResults" $c 8)" \
            "$(median "$spacedResults" $c 9)"
    done
    echo
    i=1
    while [ "$i" -le "$programs" ]; do
        awk -v i="$i" -v r="$(median "$spacedResults" responder 4)" -v on="$(median "$spacedResults" "spaced-on@$i" 4)" \
            -v off="$(median "$spacedResults" "spaced-off@$i" 4)" -v rd="$(median "$spacedResults" reader 4)" 'BEGIN {
            printf "Velnor %d spaced CPU per query / reading responder: looks on %.2f, looks off %.2f (aim <= 1.2); / trivial responder: looks on %.2f\n", i, on / rd, off / rd, on / r
        }'
        i=$((i + 1))
    done
}

phase quiet
phase loaded
echo "DNS through the web filter: dnsmasq resolver (1 and 32 in flight) and the generator's answerer (64 in flight), uas set of 1,000,000 blocked names"
i=1
while [ "$i" -le "$programs" ]; do eval "echo \"Velnor $i: service programs from \$bin$i\""; i=$((i + 1)); done
report quiet
report loaded
