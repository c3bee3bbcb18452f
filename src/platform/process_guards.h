#pragma once

namespace vk35r {

// Called first thing in main. Opens standard input, output and error on /dev/null where they are
// closed, so that no file the tool opens later (a report, a log) takes their descriptor and gets
// log lines written into it. Ignores SIGXFSZ, so that a write past the file size limit fails
// with an error that the tool reports and recovers from, instead of ending the process halfway
// through a line.
void apply_process_guards();

} // namespace vk35r
