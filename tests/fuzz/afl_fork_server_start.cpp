// Starts AFL++'s fork server from the runtime behind the persistent loop,
// before any instrumented code runs. Compiled without instrumentation (plain
// g++) into the AFL++ sub-build's fuzz targets only.
//
// afl-g++'s assembler instrumentation carries a fork server of its own that
// starts the first time instrumented code runs. In these programs that is a
// static constructor (AddressSanitizer's module constructors run at priority
// 99), long before the driver's main would start the persistent-mode fork
// server; the older server would win, and every input would then look like a
// hang. Priority 10 runs after the runtime's own constructors (0 to 5) and
// before those. In a child the runtime has closed the fork-server pipes, so
// the other server never starts.
extern "C" void __afl_manual_init();

#pragma GCC diagnostic ignored "-Wprio-ctor-dtor"
__attribute__((constructor(10))) static void StartForkServerFirst() {
  __afl_manual_init();
}
