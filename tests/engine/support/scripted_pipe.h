// Test support: a scripted pipe kind standing in for the HTTP and peer pipes, so that dispatcher
// and connect-manager tests run without sockets. While a ScriptedPipes object lives, its own
// table of kinds stands in for the engine's (engine_kinds_use): the HTTP (PIPE_KIND_HTTP) and
// peer (PIPE_KIND_PEER) pipe kinds and the HTTP resource kind (RESOURCE_KIND_HTTP) are its own,
// peer resources keep their real operations, and the FTP kinds have none (a test's resource of
// that kind is a source that serves no ranges). Pipes record the ranges the dispatcher gives them
// and the cancels, their speed is whatever the test writes into the head, opening one puts it in
// PIPE_STATE_CONNECTING (the test moves it on), and closing one marks it closed. Resources are
// real HttpResources (their destroy is counted).
#pragma once

#include "engine/net/data_pipe.h"
#include "engine/net/engine_kinds.h"
#include "engine/net/resource.h"
#include "engine/range.h"

#include <cstdint>
#include <string>
#include <vector>

struct ScriptedAssignment {
    Range range;
    uint32_t mode;
};

struct ScriptedPipe {
    DataPipe head;
    char id = '?';
    std::vector<ScriptedAssignment> assignments;
    int cancels = 0;
    bool closed = false;
    int32_t refusal = 0;  // not 0: every change of ranges is refused with it (nothing recorded)
};

class ScriptedPipes {
public:
    ScriptedPipes();
    ~ScriptedPipes();
    ScriptedPipes(const ScriptedPipes&) = delete;
    ScriptedPipes& operator=(const ScriptedPipes&) = delete;

    // A pipe made by the test (not through the kind's create): PIPE_STATE_WORKING, bound to
    // binding.
    ScriptedPipe* make(char id, uint32_t kind, Resource* resource, PipeBinding* binding);
    // The scripted pipe behind a head.
    static ScriptedPipe* of(DataPipe* pipe);
    // Pipes of this kind too (FTP for the dispatcher's stream rules) are scripted until the
    // object goes.
    void take_kind(uint32_t kind);

    // Knobs: creates and opens of pipes on these resources fail.
    std::vector<const Resource*> create_fails;
    std::vector<const Resource*> open_fails;

    // Every pipe made (by the test or through create), in order; closed ones stay listed.
    std::vector<ScriptedPipe*> pipes;
    int creates = 0;
    int closes = 0;
    int resources_destroyed = 0;

    // Pipes made through create on the resource and not closed.
    std::vector<ScriptedPipe*> open_on(const Resource* resource) const;

private:
    static const PipeKindOps kOps;
    static const ResourceKindOps kResourceOps;
    EngineKind kinds_[3];  // the table in use while the object lives
    static int32_t change_ranges(DataPipe* pipe, const Range* range, uint32_t mode);
    static void update_speed(DataPipe* pipe);
    static int32_t close(DataPipe* pipe);
    static int32_t create(void* owner, Resource* resource, DataPipe** out);
    static int32_t open(DataPipe* pipe);
    static int32_t cancel(DataPipe* pipe);
    static void destroy_resource(Resource* resource);
    static bool serves_ranges(const Resource* resource);
    static bool guess_file_name(const Resource* resource, char* buffer, size_t size);
};
