// Fuzz target: the pickle machine, twice over.
//
// First with a permissive class policy (every class reference is a plain map, every call and
// BUILD is accepted), under each of the three readings of 8-bit strings, so the opcodes behind
// the class hooks are reached too; then the strict reader of battle-results files, which allows
// two calls and refuses everything else.
//
// Any std::exception is an accepted refusal; a crash, sanitizer report, hang, running out of
// memory or a failed check below is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/text.h"
#include "korvane_agent/formats/pickle_machine.h"
#include "korvane_agent/formats/replay_parser.h"

namespace pk = korvane_agent::pickle;
namespace rp = korvane_agent::replay_parser;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Classes read as plain maps, as the reader of a replay's setup block takes them. Arguments and
// state are kept under fixed keys so that they stay reachable from the result.
class Permissive final : public pk::ClassPolicy {
public:
    pk::Value* find_class(pk::Machine& machine, const std::string& module, const std::string& name) override {
        pk::Value* cls = machine.make(pk::Kind::map_class);
        cls->data = module + "." + name;
        return cls;
    }

    pk::Value* call(pk::Machine& machine, pk::Value* callable, pk::Value* args) override {
        pk::Value* object = machine.make(pk::Kind::dict);
        object->entries.emplace_back(machine.make_text("__class__"), callable);
        object->entries.emplace_back(machine.make_text("__args__"), args);
        return object;
    }

    pk::Value* new_object(pk::Machine& machine, pk::Value* cls, pk::Value* args) override {
        return call(machine, cls, args);
    }

    void build(pk::Machine& machine, pk::Value* object, pk::Value* state) override {
        if (object->kind != pk::Kind::dict) {
            pk::fail(pk::FailureKind::malformed, "BUILD of a value that is not a map");
        }
        object->entries.emplace_back(machine.make_text("__state__"), state);
    }
};

// Walks everything reachable from `root` once (streams may build cycles) and checks what the
// machine promises about its values.
void walk(const pk::Value* root) {
    std::unordered_set<const pk::Value*> seen;
    std::vector<const pk::Value*> pending{root};
    while (!pending.empty()) {
        const pk::Value* value = pending.back();
        pending.pop_back();
        check(value != nullptr);
        if (!seen.insert(value).second) {
            continue;
        }
        (void)pk::kind_name(*value);
        switch (value->kind) {
            case pk::Kind::text: check(core::is_valid_utf8(value->data)); break;
            case pk::Kind::boolean: check(value->integer == 0 || value->integer == 1); break;
            case pk::Kind::tuple:
            case pk::Kind::list:
            case pk::Kind::set:
            case pk::Kind::frozenset:
                check(value->entries.empty());
                pending.insert(pending.end(), value->items.begin(), value->items.end());
                break;
            case pk::Kind::dict:
                check(value->items.empty());
                for (const auto& [key, item] : value->entries) {
                    pending.push_back(key);
                    pending.push_back(item);
                }
                break;
            default: break;
        }
    }
}

void permissive(std::string_view input, pk::String8 mode) {
    Permissive policy;
    pk::Machine machine(policy, mode);
    // Bytes after STOP may hold another stream; read up to three from one machine, as a reader
    // of concatenated streams would.
    std::string_view rest = input;
    for (int stream = 0; stream < 3 && !rest.empty(); ++stream) {
        size_t consumed = 0;
        const pk::Value* value = nullptr;
        try {
            value = machine.load(rest, &consumed);
        } catch (const std::exception&) {
            return;
        }
        check(consumed > 0 && consumed <= rest.size());
        walk(value);
        rest.remove_prefix(consumed);
    }
}

void strict(std::string_view input) {
    rp::UnpickledResults out;
    try {
        out = rp::_unpickle_dat(input);
    } catch (const std::exception&) {
        return;
    }
    // The arena id is exact decimal text: an optional minus sign, then digits.
    std::string_view id = out.arena_unique_id;
    check(!id.empty());
    if (id.front() == '-') {
        id.remove_prefix(1);
    }
    check(!id.empty() && id.size() <= 20);
    for (char c : id) {
        check(c >= '0' && c <= '9');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    for (pk::String8 mode : {pk::String8::bytes, pk::String8::latin1, pk::String8::ascii}) {
        permissive(input, mode);
    }
    strict(input);
    return 0;
}
