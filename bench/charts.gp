# The charts of a bench/run.sh run, as SVG: throughput by pairs, the wake-up
# distribution by pairs, cost by depth. run.sh calls
#   gnuplot -e "data='DIR'; out='DIR'" bench/charts.gp
# with the data files the drivers wrote (see their WriteData / depth.dat).
set terminal svg size 860,460 dynamic enhanced font "sans,12" background rgb "white"
set grid
set key top left

set output out."/pairs-throughput.svg"
set title "Producer/consumer throughput by pairs"
set xlabel "producer/consumer pairs"
set ylabel "entries a second"
set xtics (1, 2, 4, 8, 16)
set yrange [0:*]
plot data."/pairs-throughput.dat" using 1:3 with linespoints lw 2 pt 7 title "a queue each", \
     "" using 1:2 with linespoints lw 2 pt 5 title "one queue"

set output out."/pairs-wakeup.svg"
set title "Wake-up: share of receives slower than a time"
set xlabel "send start to receive return, microseconds"
set ylabel "share of wake-ups slower"
set logscale xy
set xtics auto
set yrange [0.001:1]
set xrange [*:*]
set key outside right top
plot for [i=0:4] data."/pairs-wakeup.dat" index i using 1:2 with lines lw 2 dt 2 title columnheader(1), \
     for [i=5:9] data."/pairs-wakeup.dat" index i using 1:2 with lines lw 2 dt 1 title columnheader(1)
set key inside top left
unset logscale

set output out."/depth.svg"
set title "Cost of a call by queue depth"
set xlabel "entries on the queue"
set ylabel "microseconds a call"
set logscale x
set xtics (1000, 100000, 1000000)
set format x "10^{%L}"
set xrange [500:2000000]
set yrange [0:*]
set key top left
plot data."/depth.dat" using 1:2 with linespoints lw 2 title "FIFO send", \
     "" using 1:3 with linespoints lw 2 title "FIFO receive", \
     "" using 1:4 with linespoints lw 2 title "LIFO send", \
     "" using 1:5 with linespoints lw 2 title "LIFO receive", \
     "" using 1:6 with linespoints lw 2 title "keyed send", \
     "" using 1:7 with linespoints lw 2 title "keyed GE receive"
