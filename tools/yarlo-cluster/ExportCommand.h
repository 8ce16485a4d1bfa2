// The write that every export ends in.
#ifndef YARLO_TOOLS_EXPORTCOMMAND_H
#define YARLO_TOOLS_EXPORTCOMMAND_H

#include "Commands.h"
#include "PointSetWriter.h"
#include "SafeFile.h"

#include <string>
#include <vector>

namespace yarlo_tool {

/// Writes `blocks` into `output` (created), with a display over their
/// points, commits it and prints the export line, `from` saying where the
/// points came from (", from 12 tiles"); returns the exit status.
int writeExport(const std::vector<PointSetSource>& blocks, PointFileFormat format, PendingFile& output, const ExportOptions& options,
                const std::string& from);

} // namespace yarlo_tool

#endif
