// A load a benchmark puts on the machine to see what its subject costs on a busy one:
// twice as many spinning processes as processors (by default), ended with the object, or
// with the process that made them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace testing_support {

class GeneratedLoad {
public:
    GeneratedLoad() = default;
    ~GeneratedLoad() { Stop(); }
    GeneratedLoad(const GeneratedLoad&) = delete;
    GeneratedLoad& operator=(const GeneratedLoad&) = delete;

    // Starts `processes` spinning children (0: twice the processors online).
    void Start(size_t processes = 0);
    void Stop();

private:
    std::vector<pid_t> children_;
};

}  // namespace testing_support
