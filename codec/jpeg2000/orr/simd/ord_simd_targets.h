#pragma once
// Target attributes for the vector kernels. The codec is built for the
// baseline x86-64 processor; each kernel function (and each helper it
// inlines) names the instruction sets it uses, and runs only after the
// processor probe has reported them. Off x86 no vector kernel is compiled.

#if defined(__x86_64__) || defined(__i386__)
#define ORD_X86_KERNELS 1
#define ORD_SSE2 __attribute__((target("sse2")))
#define ORD_SSSE3 __attribute__((target("ssse3")))
#define ORD_AVX __attribute__((target("avx")))
// The AVX2 kernels also issue fused multiply-adds and BMI2 shifts; level 7
// of the probe guarantees all three.
#define ORD_AVX2 __attribute__((target("avx2,fma,bmi2")))
#else
#define ORD_X86_KERNELS 0
#endif
