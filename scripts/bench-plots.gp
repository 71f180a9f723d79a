# The two plots of docs/benchmarks.md from the data files of mutual_bench --data.
# Usage: gnuplot -e "data='build/bench/data'; out='docs'" scripts/bench-plots.gp
set terminal pngcairo size 800,480 font ",11"
set key top left
set grid

set output out.'/bench-in-flight.png'
set title 'UDP frames acknowledged and delivered (log on), by frames in flight'
set xlabel 'frames in flight'
set ylabel 'frames per second'
set logscale x 2
set format y '%.0s%c'
set datafile missing '-'
plot data.'/in_flight.dat' using 1:3 with linespoints title 'raw blocking echo (no log)', \
     data.'/in_flight.dat' using 1:4 with linespoints title 'raw epoll device (copied log)', \
     data.'/in_flight.dat' using 1:5 with linespoints title 'standalone asio device (copied log)', \
     data.'/in_flight.dat' using 1:2 with linespoints title 'library'

set output out.'/bench-peers.png'
set title 'Cost per acknowledged, delivered frame, by number of peers (64 in flight)'
set xlabel 'peers'
set ylabel 'ns per frame'
set logscale x 10
set format y '%.0f'
set yrange [0:*]
plot data.'/peers.dat' using 1:2 with linespoints title 'library'
