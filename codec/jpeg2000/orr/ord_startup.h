#pragma once
// The codec's start-up sequence: prepares, once per process and in one fixed
// order, the process-wide tables and probes that decoding objects later read
// without further set-up. Every entry point of the codec runs it before it
// builds anything; later calls return at once, and concurrent first calls wait
// for the one that runs it.

void ord_initialise_codec();
