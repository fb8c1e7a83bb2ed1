#!/bin/bash
# Scratch script of 2027-01-04, the rows of "A new connection on a fixed pool of four" in
# bench/results/history.md: each.sh BUILD JAVA THREADS asyncio|jdk, with CL and CT the client's CPUs and
# threads. Prints the server's per-thread CPU ticks over the window, the echo_client -n figures and the
# listener's accept queue (ss, every 10 ms).
B=$1; J=$2; T=$3; prov=$4
CP=$B/bench/asyncio-bench-servers.jar:$B/java/asyncio-host.jar
opt=""; [ $prov = asyncio ] && opt="-Djava.nio.channels.spi.AsynchronousChannelProvider=com.velmora.tandel.quenna.io.async.nio.AsyncioChannelProvider"
sleep 600 | taskset -c 0-$((T-1)) $J $opt -Djava.library.path=$B -cp $CP com.velmora.tandel.quenna.io.async.bench.JdkAsyncEchoServer 0 $T > /tmp/each-srv.out 2>&1 &
pid=$!
for i in $(seq 50); do grep -q "listening on" /tmp/each-srv.out 2>/dev/null && break; sleep 0.1; done
port=$(grep "listening on" /tmp/each-srv.out | grep -o -E "[0-9]+$")
taskset -c 4-7 $B/bench/echo_client -p $port -c 100 -s 64 -d 3 -w 1 -t 4 -n > /dev/null
( for i in $(seq 300); do ss -Hltn "sport = :$port" | awk '{print $2}'; sleep 0.01; done > /tmp/q-$prov.txt ) &
for t in /proc/$pid/task/*; do echo "$(cat $t/comm) $(awk "{print \$14+\$15}" $t/stat)"; done > /tmp/th0.txt
out=$(/usr/bin/time -f "client_cpu=%U+%S" taskset -c ${CL:-4-7} $B/bench/echo_client -p $port -c 100 -s 64 -d 4 -w 1 -t ${CT:-4} -n -P $pid 2>&1)
wait %2 2>/dev/null
for t in /proc/$pid/task/*; do echo "$(cat $t/comm) $(awk "{print \$14+\$15}" $t/stat)"; done > /tmp/th1.txt
paste -d" " /tmp/th0.txt /tmp/th1.txt | awk "{d=\$4-\$2; if (d>5) print \$1, d}"
echo "$prov: $(echo $out | grep -o -E '(rate|p50_us|p99_us|server_cpu_us_per_rt|client_cpu)=[^ ]*' | tr '\n' ' ') queue: $(sort -n /tmp/q-$prov.txt | awk '{a[NR]=$1} END {print "n="NR, "p50="a[int(NR/2)], "p90="a[int(NR*0.9)], "max="a[NR]}')"
kill $pid; pkill -P $$ -x sleep; wait 2>/dev/null
