#!/bin/bash
# usage: pts.sh asyncio|jdk JDKVER "C1 C2.." ; JOPTS for extra JVM options; prints one line per point
B=/work/main/build/default
P=$1; V=$2; CS=$3
if [ $V = 17 ]; then J=/usr/lib/jvm/java-17-openjdk-amd64/bin/java; M=""; else J=/usr/lib/jvm/temurin-25-jdk-amd64/bin/java; M="--enable-native-access=ALL-UNNAMED --add-exports java.base/sun.nio.ch=ALL-UNNAMED"; fi
PR=""; [ $P = asyncio ] && PR="-Djava.nio.channels.spi.AsynchronousChannelProvider=com.velmora.tandel.quenna.io.async.nio.AsyncioChannelProvider"
CP=${PRE:+$PRE:}$(cat $B/bench/tomcat-classpath.txt):${JAR:-$B/java/asyncio-host.jar}
LOG=$(mktemp)
sleep 1000 | taskset -c 0-3 $J $M $PR $JOPTS -Djava.library.path=$B -cp $CP com.velmora.tandel.quenna.io.async.bench.TomcatServer nio2 > $LOG 2>&1 &
SP=$!
for i in $(seq 50); do PORT=$(grep -o "127.0.0.1:[0-9]*" $LOG | head -1 | cut -d: -f2); [ -n "$PORT" ] && break; sleep 0.2; done
[ -z "$PORT" ] && { cat $LOG; kill $SP; exit 1; }
taskset -c 4-7 wrk -t2 -c100 -d3s http://127.0.0.1:$PORT/ >/dev/null
for C in $CS; do
  X=""; U=/; N=${C%[ck]}
  [ "${C%c}" != "$C" ] && X="-H Connection:close"; [ "${C%k}" != "$C" ] && U=/64k
  t0=$(awk '{print $14+$15}' /proc/$SP/stat)
  ( for i in $(seq 300); do ss -Hltn "sport = :$PORT" | awk '{print $2}'; sleep 0.01; done > /tmp/tc/q.txt ) & QP=$!
  out=$(taskset -c 4-7 wrk -t2 -c$N -d${SECS:-4}s --latency $X http://127.0.0.1:$PORT$U)
  t1=$(awk '{print $14+$15}' /proc/$SP/stat)
  r=$(echo "$out" | awk '/Requests\/sec/{print $2}'); p=$(echo "$out" | awk '$1=="99%"{print $2}')
  thr=$(ls /proc/$SP/task | wc -l); wait $QP
  q=$(sort -n /tmp/tc/q.txt | awk '{a[NR]=$1} END {print "q50="a[int(NR/2)], "q90="a[int(NR*0.9)], "q99="a[int(NR*0.99)], "max="a[NR]}')
  printf "%-8s %-22s C=%-5s %9.0f req/s p99 %-8s cpu %5.1f us/req threads %s %s\n" $P "$TAG" $C $r $p $(echo "($t1-$t0)*10000/($r*${SECS:-4})" | bc -l) $thr "$q"
done
kill $SP; sleep 0.5; pkill -f "sleep 1000"; rm -f $LOG
