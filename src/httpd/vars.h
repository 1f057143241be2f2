#pragma once

#include <map>
#include <string>

#include "httpd/message.h"
#include "httpd/router.h"

namespace httpd {

// The variables document: "{", a line feed, one entry per key in ascending key order separated
// by "," and a line feed, a line feed, "}" and a line feed; an entry is the key as a JSON
// string, ": " and the value, which must already be compact JSON.
std::string varsDocument(const std::map<std::string, std::string>& entries);

// This process's variables, read now:
// - "cmdline": the argument vector as a JSON array of strings, from /proc/self/cmdline;
// - "memstats": an object of the C library allocator's counters (mallinfo2, summed over all
//   arenas) and the process's memory sizes from /proc/self/statm:
//     "arena_bytes"          heap obtained from the system other than by mmap
//     "in_use_bytes"         allocated and not yet freed
//     "free_bytes"           held by the allocator but free
//     "free_chunks"          number of free chunks
//     "fastbin_free_chunks"  number of free small blocks kept for quick reuse
//     "fastbin_free_bytes"   bytes in those blocks
//     "mmap_regions"         number of large allocations each mapped on its own
//     "mmap_bytes"           bytes in those mappings
//     "releasable_bytes"     free memory at the top of the heap that could go back to the system
//     "virtual_bytes", "resident_bytes", "shared_resident_bytes"
//                            the whole process's sizes (left out when statm cannot be read)
std::string processVars();

// Answers with processVars(): status 200, Content-Type "application/json; charset=utf-8".
// Safe to call from several threads at once.
void serveVars(const Request& request, Response& response);

// Puts serveVars at "/debug/vars" for GET and HEAD.
void publishVars(Router& router);

}  // namespace httpd
