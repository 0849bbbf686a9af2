// Run-time choice between processor instructions (AES-NI, SHA-NI, BMI2, AVX2) and the
// portable code. Both give the same results.
#pragma once

// True when the processor offers the instructions and the portable path is
// not forced.
bool soft_cpu_use_aesni();
bool soft_cpu_use_shani();
bool soft_cpu_use_bmi2();
bool soft_cpu_use_avx2();   // AVX2 and BMI2

// Forces the portable code (tests run the known answers on both paths).
// The environment variable KV_CRYPTO_PORTABLE=1 does the same at start-up.
void soft_cpu_force_portable(bool on);
