# The front end loading native modules through the dynamic loader.
use strict;
use warnings;
use POSIX qw(floor strftime);
use List::Util qw(sum max);

my @sizes = (3.7, 12.2, 8.9);
printf "floor of each: %s\n", join(", ", map { floor($_) } @sizes);
printf "sum %.1f, max %.1f\n", sum(@sizes), max(@sizes);
print "epoch 0 is ", strftime("%Y-%m-%d", gmtime(0)), "\n";
