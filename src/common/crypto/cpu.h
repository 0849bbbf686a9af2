// Run-time choice between processor instructions (AES-NI, SHA-NI, BMI2,
// AVX2, AVX-512) and the portable code. Every path gives the same results.
#pragma once

// True when the processor offers the instructions and the current path
// allows them.
bool soft_cpu_use_aesni();
bool soft_cpu_use_shani();
bool soft_cpu_use_bmi2();
bool soft_cpu_use_avx2();      // AVX2 and BMI2
bool soft_cpu_use_avx512vl();  // AVX-512F/VL, AVX2 and BMI2
bool soft_cpu_use_adx();       // MULX (BMI2) and ADCX/ADOX
bool soft_cpu_use_ifma();      // AVX-512 IFMA (52-bit multiply-add) with AVX-512F/VL

// Which code the library may use; tests run the known answers on each.
enum class SoftCpuPath {
    Native,    // everything the processor offers
    NoAvx512,  // all but AVX-512 (the AVX2 code of processors without it)
    Portable,  // plain C++ only
};
void soft_cpu_set_path(SoftCpuPath path);

// Forces the portable code (on) or returns to the native choice (off).
// The environment variable KV_CRYPTO_PORTABLE=1 forces it at start-up.
void soft_cpu_force_portable(bool on);
