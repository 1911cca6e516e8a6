// Linked into test programs that run with the flash simulator preloaded (bootvarctl_add_gtest
// PRELOAD). The simulator then comes before the AddressSanitizer runtime among the libraries, which
// the runtime refuses by default; the simulator passes every call it does not answer on to the
// runtime's interceptors, so the order is safe. ASAN_OPTIONS from the environment still apply.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "verify_asan_link_order=0";
}
