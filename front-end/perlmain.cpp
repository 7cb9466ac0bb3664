// The `perl` executable: embeds one interpreter from libperl and runs the
// program its command line names. All option handling lives in libperl.
#include <EXTERN.h>
#include <perl.h>
#include <XSUB.h>

#include <cstdlib>

extern "C" {
void boot_DynaLoader(pTHX_ CV *cv);
// glibc's fork-handler registration; the handle ties the handlers to this
// executable rather than to whichever shared object registers them.
int __register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void),
                      void *dso_handle);
extern void *__dso_handle;
}

// The process's one interpreter; libperl's macros expect it under this name.
static PerlInterpreter *my_perl;

// Called by the parse step: the dynamic loader's boot function must exist
// before any native module (POSIX, List::Util, ...) can be loaded.
static void init_static_xsubs(pTHX) {
    newXS("DynaLoader::boot_DynaLoader", boot_DynaLoader, "perlmain");
}

// Puts back the default disposition of every signal still routed to the
// interpreter's own handler, which must not run once the interpreter is gone.
static void reset_interpreter_signals() {
    for (int i = 1; PL_sig_name[i]; ++i) {
        const int signo = PL_sig_num[i];
        if (rsignal_state(signo) == reinterpret_cast<Sighandler_t>(PL_csighandlerp))
            rsignal(signo, static_cast<Sighandler_t>(nullptr));
    }
}

int main(int argc, char **argv, char **env) {
    PERL_SYS_INIT3(&argc, &argv, &env);

    // libperl 5.36 has no separate child handler: the unlock handler serves
    // both the parent and the child.
    __register_atfork(Perl_atfork_lock, Perl_atfork_unlock, Perl_atfork_unlock, __dso_handle);

    // An undumped image would carry its interpreter; without one held, build a
    // fresh one so that the parse step is never handed a null handle.
    if (!PL_do_undump || !my_perl) {
        my_perl = perl_alloc();
        if (!my_perl)
            std::exit(1);
        perl_construct(my_perl);
        PL_perl_destruct_level = 0;
    }

    // END blocks run inside perl_destruct, so their effect on $? is the status.
    PL_exit_flags |= PERL_EXIT_DESTRUCT_END;

    if (perl_parse(my_perl, init_static_xsubs, argc, argv, nullptr) == 0)
        perl_run(my_perl);

    reset_interpreter_signals();

    const int status = perl_destruct(my_perl);
    perl_free(my_perl);
    PERL_SYS_TERM();
    std::exit(status);
}
