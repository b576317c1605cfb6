/*
 * Turns change entries and their two enumerations into text. The formatters reuse the name
 * functions, which share one template, so an unlisted value reads the same everywhere.
 */
#include "game/object/records/committed_world_change.h"

namespace {

template <class E>
std::string_view name_or_unknown(E value) {
    std::string_view name = enum_value_name(value);
    // Kind 15 is unlisted and gives "UNKNOWN", while 0 is listed and gives "NONE". The literal has
    // static storage, so the returned view stays valid.
    return name.empty() ? "UNKNOWN" : name;
}

}  // namespace

std::string_view committed_world_object_kind_name(CommittedWorldObjectKind kind) { return name_or_unknown(kind); }

std::string_view committed_world_operation_name(CommittedWorldOperation operation) { return name_or_unknown(operation); }

void format_value(Format_Buffer& out, CommittedWorldObjectKind kind) { out.append(committed_world_object_kind_name(kind)); }

void format_value(Format_Buffer& out, CommittedWorldOperation operation) {
    out.append(committed_world_operation_name(operation));
}

// Leaves out `place` and `continuous_only`, the two hints `operator==` also ignores.
void format_value(Format_Buffer& out, const CommittedWorldChange& change) {
    out.push('{');
    format_value(out, change.kind);
    out.push(' ');
    format_value(out, change.operation);
    out.append(" id=");
    format_unsigned(out, change.id);
    out.append(" revision=");
    format_unsigned(out, change.revision);
    out.append(" scope=");
    format_unsigned(out, change.scope_id);
    out.push('}');
}
