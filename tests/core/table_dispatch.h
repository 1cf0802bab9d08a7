// A dispatcher whose command table holds one row per id of a fixed id list,
// each row with a handler of its own that reports (id, payload) to a sink.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include "core/command_dispatch.h"

template <const auto& Ids>
class TableDispatch : public Command::CommandDispatch {
public:
    using Sink = std::function<void(CommandId id, const char* data, uint32_t length)>;

    explicit TableDispatch(Sink sink)
        : sink_(std::move(sink)), rows_(MakeRows(std::make_index_sequence<std::size(Ids)>())) {}

    const Command::CommandTableRow* GetCommandTable() override { return rows_.data(); }

private:
    template <CommandId Id>
    void On(const char* data, uint32_t length, bool*) {
        sink_(Id, data, length);
    }

    template <std::size_t... I>
    static std::vector<Command::CommandTableRow> MakeRows(std::index_sequence<I...>) {
        return {{Ids[I], Command::kCommandRowHandler,
                 Command::AsCommandHandler(&TableDispatch::template On<Ids[I]>)}...,
                {1, Command::kCommandRowEnd, nullptr}};
    }

    Sink sink_;
    std::vector<Command::CommandTableRow> rows_;
};
