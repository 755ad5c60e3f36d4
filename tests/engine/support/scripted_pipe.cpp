/*
 * Supplies pipe and resource operations that note what they are asked to do instead of using
 * sockets, and puts them in the engine's kind table while one object lives. The operations are
 * static and receive no test object, so they find its knobs, counters and pipes through a global
 * pointer. Code under test holds only a pipe's DataPipe head, and of() leads from it back to the
 * scripted pipe. Closed pipes stay allocated until the destructor, so a test can still read their
 * history.
 */
#include "tests/engine/support/scripted_pipe.h"

#include "base/device/device_info.h"
#include "base/status.h"
#include "engine/net/http/http_resource.h"
#include "engine/net/peer/peer_resource.h"

#include <algorithm>
#include <iterator>

namespace {

// Set by the constructor and nulled by the destructor. The operations use it unchecked, so they
// may run only in between, and only one object may live at a time.
ScriptedPipes* g_current = nullptr;

}  // namespace

const PipeKindOps ScriptedPipes::kOps = {
    change_ranges,  // change_ranges: recorded; the assigned list becomes the range
    update_speed,   // update_speed: the speed stays what the test wrote
    close,          // close: marked closed
    create,         // create
    open,           // open: state 1
    cancel,         // cancel: counted
    nullptr,        // buffered: none
};

const ResourceKindOps ScriptedPipes::kResourceOps = {
    destroy_resource,  // destroy: an HttpResource, counted
    serves_ranges,     // serves_ranges: the resource's range flag
    guess_file_name,   // guess_file_name: as the HTTP resource guesses it
    nullptr,           // level
};

ScriptedPipes::ScriptedPipes()
    : kinds_{
          {PIPE_KIND_PEER, RESOURCE_KIND_PEER, &kOps, &kPeerResourceOps},  // scripted pipes, real peers
          {PIPE_KIND_HTTP, RESOURCE_KIND_HTTP, &kOps, &kResourceOps},      // scripted pipes and servers
          {PIPE_KIND_FTP, RESOURCE_KIND_FTP, nullptr, nullptr},            // none until take_kind
      }
{
    g_current = this;
    engine_kinds_use(kinds_, std::size(kinds_));
}

// Fills only the pipe half of the entry; for FTP the resource operations stay null.
void ScriptedPipes::take_kind(uint32_t kind)
{
    for (EngineKind& k : kinds_) {
        if (k.pipe_kind == kind)
            k.pipe = &kOps;
    }
}

ScriptedPipes::~ScriptedPipes()
{
    // The scripted table is withdrawn before the pipes are freed, and g_current is cleared last,
    // so it still points here while the pipes are uninitialised.
    engine_kinds_use(nullptr, 0);
    for (ScriptedPipe* p : pipes) {
        data_pipe_uninit(&p->head);
        delete p;
    }
    g_current = nullptr;
}

// Unlike create, this leaves creates unchanged and gives the pipe no owner; the object still frees
// it.
ScriptedPipe* ScriptedPipes::make(char id, uint32_t kind, Resource* resource, PipeBinding* binding)
{
    auto* p = new ScriptedPipe;
    data_pipe_init(&p->head, kind, resource, nullptr);
    p->id = id;
    p->head.state = PIPE_STATE_WORKING;
    vz_get_tick_count(&p->head.state_since);
    data_pipe_set_interface(&p->head, binding);
    pipes.push_back(p);
    return p;
}

// Matches by address, closed pipes included, and gives null for a head this object did not make.
// The operations below dereference the result unchecked, so they need pipes from this object.
ScriptedPipe* ScriptedPipes::of(DataPipe* pipe)
{
    for (ScriptedPipe* p : g_current->pipes) {
        if (&p->head == pipe)
            return p;
    }
    return nullptr;
}

std::vector<ScriptedPipe*> ScriptedPipes::open_on(const Resource* resource) const
{
    std::vector<ScriptedPipe*> out;
    for (ScriptedPipe* p : pipes) {
        // The filter looks only at closed and the resource, so open pipes from make() are listed
        // along with those from create.
        if (!p->closed && p->head.resource == resource)
            out.push_back(p);
    }
    return out;
}

int32_t ScriptedPipes::change_ranges(DataPipe* pipe, const Range* range, uint32_t mode)
{
    if (of(pipe)->refusal != 0)
        return of(pipe)->refusal;
    of(pipe)->assignments.push_back({*range, mode});
    // The new range replaces the old one: after {0, 4} and then {8, 2}, assigned holds just {8,
    // 2}, while assignments keeps both.
    data_pipe_clear_assigned(pipe);
    return range_list_add(&pipe->assigned, range, nullptr, nullptr);
}

void ScriptedPipes::update_speed(DataPipe*) {}

int32_t ScriptedPipes::close(DataPipe* pipe)
{
    ScriptedPipe* p = of(pipe);
    // A second close is refused and not counted, so closes equals the number of pipes closed.
    if (p->closed)
        return INVALID_ARGUMENT;
    p->closed = true;
    data_pipe_set_interface(pipe, nullptr);
    ++g_current->closes;
    return 0;
}

int32_t ScriptedPipes::create(void* owner, Resource* resource, DataPipe** out)
{
    ScriptedPipes* self = g_current;
    // A refused create leaves *out and creates untouched and adds no pipe.
    if (std::find(self->create_fails.begin(), self->create_fails.end(), resource) != self->create_fails.end())
        return INVALID_ARGUMENT;
    auto* p = new ScriptedPipe;
    data_pipe_init(&p->head, data_pipe_kind_for(resource->kind), resource, owner);
    // Letters follow creation order and wrap: the 27th created pipe is 'a' again, so ids are
    // unique only among the first 26.
    p->id = static_cast<char>('a' + self->creates % 26);
    self->pipes.push_back(p);
    ++self->creates;
    *out = &p->head;
    return 0;
}

int32_t ScriptedPipes::open(DataPipe* pipe)
{
    ScriptedPipes* self = g_current;
    // A refused open leaves the pipe's state and state_since as they were.
    if (std::find(self->open_fails.begin(), self->open_fails.end(), pipe->resource) != self->open_fails.end())
        return INVALID_ARGUMENT;
    pipe->state = PIPE_STATE_CONNECTING;
    vz_get_tick_count(&pipe->state_since);
    return 0;
}

// Only counts; the pipe keeps its state and stays open until it is closed.
int32_t ScriptedPipes::cancel(DataPipe* pipe)
{
    ++of(pipe)->cancels;
    return 0;
}

void ScriptedPipes::destroy_resource(Resource* resource)
{
    // The cast holds because these operations are registered only for RESOURCE_KIND_HTTP, so a
    // test's resource of that kind must be a real HttpResource.
    auto* r = reinterpret_cast<HttpResource*>(resource);
    http_resource_destroy(&r);
    ++g_current->resources_destroyed;
}

bool ScriptedPipes::serves_ranges(const Resource* resource)
{
    return http_resource_range_support(reinterpret_cast<const HttpResource*>(resource)) != 0;
}

bool ScriptedPipes::guess_file_name(const Resource* resource, char* buffer, size_t size)
{
    return http_resource_guess_file_name(reinterpret_cast<const HttpResource*>(resource), buffer,
                                         size, false);
}
