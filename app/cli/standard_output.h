// The exit status's share of standard output: as GNU tools do, a run whose
// printed lines could not all be written fails, with one line saying why.
#pragma once

namespace kvra {

// Flushes standard output, keeping the first error met until the end of
// the run (a later flush of an empty buffer would no longer report it).
void flush_standard_output();

// Ends the run: flushes standard output and returns `status`, or, when
// anything written there was lost, 1 (or `status` if already a failure)
// after "models: cannot write to standard output: <reason>" on standard
// error.
int finish_standard_output(int status);

}  // namespace kvra
