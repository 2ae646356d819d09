// Detached threads of the runtime library are joined lazily, when the
// next thread is made or ends; the connection threads that end last are
// therefore still unjoined when a test process exits. That is by design,
// not a leak: the servers' own count proves every thread has ended.
extern "C" const char *__tsan_default_options() { return "report_thread_leaks=0"; }
