// The mail-sender verdict of the service program: the engine's URL check on the sender's
// address, whose domain the check's canonical form takes (user information is dropped).
#pragma once

#include <functional>
#include <memory>

#include "umbrane/scanning.h"
#include "velnor/seams/protection_operations.h"

// Wraps the protection operations so that GetDomainVerdict answers with the engine's URL
// category (0 not parsable or no engine, 1 nothing found, 2 allow-listed, 3 to 8 a block
// record) and every other operation goes to `inner`. `engine` gives the engine of the
// moment, or null while none is loaded.
std::unique_ptr<ProtectionOperations> WithEngineSenderVerdict(
    std::unique_ptr<ProtectionOperations> inner,
    std::function<std::shared_ptr<Umbrane::IUmbrane>()> engine);
