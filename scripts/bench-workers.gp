# The receive-workers plot of docs/benchmarks.md from mutual_workers_bench --data.
# Usage: gnuplot -e "data='build/bench/data'; out='docs'" scripts/bench-workers.gp
# workers.dat: log(0/1) cpus workers library raw_epoll_one raw_epoll_per_cpu objects_per_cpu objects_one_window
set terminal pngcairo size 1000,620 font ",11"
set output out.'/bench-workers.png'
set multiplot layout 1,2 title 'P2 over 64 peers, 64 in flight: frames acknowledged and delivered per second'
set grid
set key below font ",9" maxrows 4
set xlabel 'receive workers of one object'
set ylabel 'frames per second'
set xtics (1, 2, 4)
set logscale x 2
set format y '%.0s%c'
set yrange [0:*]
f = data.'/workers.dat'
do for [log = 0:1] {
    set title (log ? 'log on (the raw devices write the same bytes)' : 'log off')
    plot for [c in "1 2 4"] f using ($1 == log && $2 == c ? $3 : 1/0):4 with linespoints lw 2 \
             title 'library, '.c.' CPU(s)', \
         f using ($1 == log && $2 == 4 ? $3 : 1/0):6 with lines dt 2 title 'raw epoll, one per CPU, 4 CPUs', \
         f using ($1 == log && $2 == 4 ? $3 : 1/0):7 with lines dt 3 title 'library, one object per CPU, 4 CPUs', \
         f using ($1 == log && $2 == 4 ? $3 : 1/0):8 with lines dt 5 title 'library, one object per CPU, one window, 4 CPUs', \
         f using ($1 == log && $2 == 4 ? $3 : 1/0):5 with lines dt 4 title 'raw epoll, one device, 4 CPUs'
}
unset multiplot
