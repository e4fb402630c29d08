#pragma once
// The codec's start-up: builds the process-wide tables in one explicit order,
// once per process. Every entry point of the codec calls it before it reads a
// table; later calls return at once.

void ord_initialise_codec();
