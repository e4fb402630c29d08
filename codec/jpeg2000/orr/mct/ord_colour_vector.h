#pragma once
// The colour-transform kernels that the instruction sets share but for the
// width of their vectors, written once over a small traits struct `V` that
// wraps the intrinsics of one width. Each kernel file defines its traits and
// `ORD_COLOUR_TARGET` (the target attribute of its set) before including this
// header, and points its table at the instantiations; the traits' members
// must be always-inline functions with the same target, so that every step
// compiles to the bare instructions. Whole vectors a step, past the count.
//
// Integer traits: `vi`, `lanes16`, `lanes32`, load, store, adds16, subs16,
// add16, sub16, srai16, add32, sub32, srai32 and mulhrs16(v, c) (rounding
// multiply by c / 32768). Float traits: `vf`, `lanesf`, loadf, storef, addf,
// subf, mulf, setf.

#ifndef ORD_COLOUR_TARGET
#error "define ORD_COLOUR_TARGET before including ord_colour_vector.h"
#endif

#include <cstdint>

namespace ord_colour_vector {

// 16-bit RCT; the sums saturate.
template <class V>
ORD_COLOUR_TARGET void forward_rct16(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<std::int16_t*>(l0);
    auto* b = static_cast<std::int16_t*>(l1);
    auto* c = static_cast<std::int16_t*>(l2);
    for (int i = 0; i < n; i += V::lanes16) {
        const auto r = V::load(a + i), g = V::load(b + i), bl = V::load(c + i);
        const auto sum = V::adds16(V::adds16(V::adds16(bl, r), g), g);
        V::store(a + i, V::srai16(sum, 2));
        V::store(b + i, V::subs16(bl, g));
        V::store(c + i, V::subs16(r, g));
    }
}

template <class V>
ORD_COLOUR_TARGET void inverse_rct16(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<std::int16_t*>(l0);
    auto* b = static_cast<std::int16_t*>(l1);
    auto* c = static_cast<std::int16_t*>(l2);
    for (int i = 0; i < n; i += V::lanes16) {
        const auto y = V::load(a + i), db = V::load(b + i), dr = V::load(c + i);
        const auto g = V::subs16(y, V::srai16(V::adds16(db, dr), 2));
        V::store(a + i, V::adds16(g, dr));
        V::store(b + i, g);
        V::store(c + i, V::adds16(g, db));
    }
}

// 32-bit RCT; the sums wrap.
template <class V>
ORD_COLOUR_TARGET void forward_rct32(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<std::int32_t*>(l0);
    auto* b = static_cast<std::int32_t*>(l1);
    auto* c = static_cast<std::int32_t*>(l2);
    for (int i = 0; i < n; i += V::lanes32) {
        const auto r = V::load(a + i), g = V::load(b + i), bl = V::load(c + i);
        const auto sum = V::add32(V::add32(r, V::add32(g, g)), bl);
        V::store(a + i, V::srai32(sum, 2));
        V::store(b + i, V::sub32(bl, g));
        V::store(c + i, V::sub32(r, g));
    }
}

template <class V>
ORD_COLOUR_TARGET void inverse_rct32(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<std::int32_t*>(l0);
    auto* b = static_cast<std::int32_t*>(l1);
    auto* c = static_cast<std::int32_t*>(l2);
    for (int i = 0; i < n; i += V::lanes32) {
        const auto y = V::load(a + i), db = V::load(b + i), dr = V::load(c + i);
        const auto g = V::sub32(y, V::srai32(V::add32(db, dr), 2));
        V::store(a + i, V::add32(dr, g));
        V::store(b + i, g);
        V::store(c + i, V::add32(db, g));
    }
}

// 16-bit ICT with 15-bit constants and the rounding multiply:
// 0.587, 0.299, 0.114, 1 / 1.772 and 1 / 1.402 in units of 1/32768. The sums
// and differences wrap.
template <class V>
ORD_COLOUR_TARGET void forward_ict16(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<std::int16_t*>(l0);
    auto* b = static_cast<std::int16_t*>(l1);
    auto* c = static_cast<std::int16_t*>(l2);
    for (int i = 0; i < n; i += V::lanes16) {
        const auto r = V::load(a + i), g = V::load(b + i), bl = V::load(c + i);
        const auto y = V::add16(V::add16(V::mulhrs16(g, 19235), V::mulhrs16(r, 9798)), V::mulhrs16(bl, 3736));
        V::store(a + i, y);
        V::store(b + i, V::mulhrs16(V::sub16(bl, y), 18492));
        V::store(c + i, V::mulhrs16(V::sub16(r, y), 23372));
    }
}

// 1.402 = 1 + 13173/32768, 1.772 = 1 + 25297/32768; the sums with Y
// saturate.
template <class V>
ORD_COLOUR_TARGET void inverse_ict16(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<std::int16_t*>(l0);
    auto* b = static_cast<std::int16_t*>(l1);
    auto* c = static_cast<std::int16_t*>(l2);
    for (int i = 0; i < n; i += V::lanes16) {
        const auto y = V::load(a + i), cb = V::load(b + i), cr = V::load(c + i);
        const auto r = V::adds16(y, V::add16(cr, V::mulhrs16(cr, 13173)));
        const auto bl = V::adds16(y, V::add16(cb, V::mulhrs16(cb, 25297)));
        const auto g = V::adds16(V::adds16(y, V::mulhrs16(cr, -23400)), V::mulhrs16(cb, -11276));
        V::store(a + i, r);
        V::store(b + i, g);
        V::store(c + i, bl);
    }
}

// Float ICT in single precision, each product and sum rounded separately in
// the order of the formulas; the constants are the floats nearest to the
// generic kernels' double-precision ones.
template <class V>
ORD_COLOUR_TARGET void forward_ict_float(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<float*>(l0);
    auto* b = static_cast<float*>(l1);
    auto* c = static_cast<float*>(l2);
    for (int i = 0; i < n; i += V::lanesf) {
        const auto r = V::loadf(a + i), g = V::loadf(b + i), bl = V::loadf(c + i);
        const auto y = V::addf(V::addf(V::mulf(r, V::setf(0.299f)), V::mulf(g, V::setf(0.587f))),
                               V::mulf(bl, V::setf(0.114f)));
        V::storef(a + i, y);
        V::storef(b + i, V::mulf(V::subf(bl, y), V::setf(0.5643340857787811f)));
        V::storef(c + i, V::mulf(V::subf(r, y), V::setf(0.7132667617689015f)));
    }
}

template <class V>
ORD_COLOUR_TARGET void inverse_ict_float(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<float*>(l0);
    auto* b = static_cast<float*>(l1);
    auto* c = static_cast<float*>(l2);
    for (int i = 0; i < n; i += V::lanesf) {
        const auto y = V::loadf(a + i), cb = V::loadf(b + i), cr = V::loadf(c + i);
        const auto g = V::addf(V::addf(V::mulf(cr, V::setf(-0.7141362862010222f)), y),
                               V::mulf(cb, V::setf(-0.3441362862010222f)));
        V::storef(a + i, V::addf(V::mulf(cr, V::setf(1.402f)), y));
        V::storef(b + i, g);
        V::storef(c + i, V::addf(V::mulf(cb, V::setf(1.772f)), y));
    }
}

} // namespace ord_colour_vector
