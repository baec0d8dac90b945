// SPDX-License-Identifier: Apache-2.0
/*
 * Word copy.
 *
 * When destination and source have the same remainder modulo 8, copies single
 * bytes until the destination is 8-byte aligned, then as many whole 8-byte
 * words as fit, and returns the number of bytes left over at the end (fewer
 * than 8). With different remainders it copies nothing and returns n.
 * Callers copy the left-over bytes themselves (see memcpy below).
 */
#pragma once

namespace Tarnic {

unsigned long memcpy_cpu(void *dst, void const *src, unsigned long n);

/* memcpy_cpu followed by a byte copy of whatever it left */
void *memcpy(void *dst, void const *src, unsigned long n);

} /* namespace Tarnic */
