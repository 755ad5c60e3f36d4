// The one typed adapter of the kind tables. A slot of PipeKindOps, PipeStepOps or
// ResourceKindOps takes the common head (DataPipe*, Resource*, const or not); a kind's own
// function takes its record (HttpPipe*, const FtpResource*, ...), which begins with that head as
// its member `head`. kind_slot<fn> is the slot's function made from fn: the head's one cast to the
// record, checked at compile time to be the record's first member, in place of a hand-written
// cast per slot and kind.
//
//   const PipeStepOps kHttpStepOps = {
//       kind_slot<pipe_failed>,  // failed: bool pipe_failed(const HttpPipe*)
//       ...
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

template <auto Fn>
struct KindSlot;

template <typename Record, typename Result, typename... Args, Result (*Fn)(Record*, Args...)>
struct KindSlot<Fn> {
    // The head with the record's constness: const DataPipe for a const HttpPipe.
    using Head = std::remove_reference_t<decltype((std::declval<Record&>().head))>;
    static_assert(std::is_standard_layout_v<Record> && offsetof(std::remove_const_t<Record>, head) == 0,
                  "a kind's record begins with its head");

    static Result call(Head* head, Args... args)
    {
        return Fn(reinterpret_cast<Record*>(head), std::forward<Args>(args)...);
    }
};

template <auto Fn>
inline constexpr auto kind_slot = &KindSlot<Fn>::call;
