// Loaded at run time by the platform tests.
extern "C" int kv_testmod_add(int a, int b) { return a + b; }
extern "C" const char* kv_testmod_name() { return "testmod"; }
