// The exit status's share of standard output: as GNU tools do, a run whose
// printed lines could not all be written fails, with one line saying why.
#pragma once

#include <cstddef>

namespace kvra {

// At start-up, before anything opens a file: descriptors 0, 1 and 2 that
// are closed are opened on /dev/null (0 for writing only, 1 and 2 for
// reading only), so that no file the program opens takes their place, and
// reading a standard input or writing a standard output that was closed
// fails (EBADF) as any read or write error does.
void reserve_standard_descriptors();

// Flushes standard output, keeping the first error met until the end of
// the run (a later flush of an empty buffer would no longer report it).
void flush_standard_output();

// Writes `size` bytes to standard output in one piece after what its stream
// holds, as write_all does; false when they were not all written (the
// error is kept for finish_standard_output as a flush's is).
bool write_standard_output_whole(const char* data, std::size_t size);

// The program's words when memory ran out (std::bad_alloc reached main):
// "Cannot get memory !" on standard output, "models: cannot get memory" on
// standard error, written without asking for memory; returns the status, 1.
int report_out_of_memory();

// Ends the run: flushes standard output and returns `status`, or, when
// anything written there was lost, 1 (or `status` if already a failure)
// after "models: cannot write to standard output: <reason>" on standard
// error.
int finish_standard_output(int status);

}  // namespace kvra
