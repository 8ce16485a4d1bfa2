// Several point sets read into one, for a single tree of them all.
#ifndef YARLO_TOOLS_JOININPUTS_H
#define YARLO_TOOLS_JOININPUTS_H

#include "PointSetReader.h"

#include <string>
#include <vector>

namespace yarlo_tool {

/// Reads every file of `paths` in turn into `joined`, in that order, showing
/// one display over all their bytes and then a line each (for up to ten
/// files) and a summary line. The first file's origin serves all. Colour is
/// kept when every file has it and refused, naming the file, when only some
/// have it; an intensity or class a file lacks (its reader leaves out one
/// that is zero throughout) is zero for its points. A file given twice, a
/// file that cannot be read, or more points than a tree indexes is `error`,
/// one line naming the file.
bool readJoinedInputs(const std::vector<std::string>& paths, bool quiet, PointSetResult& joined, std::string& error);

} // namespace yarlo_tool

#endif
