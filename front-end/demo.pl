# What the perl executable built here does: it embeds libperl, registers the
# dynamic loader's boot function as its one built-in native function, and runs
# this program. POSIX and List::Util are native (XS) modules: each line below
# only works because the loader, booted by the front end, found and loaded
# their shared objects.
use strict;
use warnings;
use Config;
use DynaLoader;
use POSIX qw(floor strftime);
use List::Util qw(sum max);

printf "perl %s on libperl from %s\n", $^V, $Config{archlibexp};

my @sizes = (3.7, 12.2, 8.9);
printf "POSIX::floor (native, loaded through the front end's DynaLoader): %s\n",
    join(", ", map { floor($_) } @sizes);
printf "List::Util::sum and max (native as well): %.1f and %.1f\n", sum(@sizes), max(@sizes);
printf "POSIX::strftime of the epoch: %s\n", strftime("%Y-%m-%d", gmtime(0));
printf "shared objects the loader opened for this run: %d (%s)\n",
    scalar(@DynaLoader::dl_shared_objects),
    join(", ", map { (split m{/}, $_)[-1] } @DynaLoader::dl_shared_objects);

# The exit status is the interpreter's teardown status: END blocks can set it.
END { print "exiting with status 0 from the interpreter's teardown\n" }
