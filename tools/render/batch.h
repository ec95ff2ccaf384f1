#pragma once

// The batch form: many files and folders rendered below one folder, by several processes at
// once, each output complete or absent, and a summary at the end.

#include "options.h"

#include <string>
#include <vector>

namespace fernhollowrender
{
// One file of a batch: where it comes from and where it goes, or why it cannot be rendered.
struct batchitem
{
    std::string input;
    std::string output;
    std::string error;
};

// The inputs as files: each file named, and each audio file below each folder named (its path
// below that folder mirrored below the output folder), sorted by path; only this share of
// them when the batch is split into shares. Only regular files are taken from folders; what
// else is passed over is told in notes. An output folder that is an input folder is a
// usageerror; an item whose output would land on an input fails.
std::vector<batchitem> collect(const options& o, std::vector<std::string>* notes = nullptr);

// Renders the batch and returns the exit status: 0 when every file was rendered or skipped.
int renderbatch(const options& o);
}
