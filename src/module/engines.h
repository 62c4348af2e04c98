// The engines of korvane_cpp as types: one entry per engine (its name, the
// name of its solve op attribute, its policy per value type), in the order
// of their token codes. Every per-engine loop of the module (the caches'
// storage and controls, the memory budget, the capacity setters, cache_info,
// the _engines export) walks this list, so an engine listed here is served
// by all of them, and one missing here but named in kTokenEngines fails
// the checks below.
#pragma once
#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "cholmod/engine.h"
#include "klu/engine.h"
#include "sparse/token_registry.h"
#include "sparse/value_type.h"
#include "spqr/engine.h"
#include "umfpack/engine.h"
#ifdef KORVANE_HAVE_MUMPS
#include "mumps/engine.h"
#endif

namespace korvane {

template <class... Ts>
struct TypeList {
  static constexpr size_t size = sizeof...(Ts);
};

template <class T>
struct TypeTag {
  using type = T;
};

// f(TypeTag<T>{}) for each T of the list, in order.
template <class... Ts, class F>
void for_each_type(TypeList<Ts...>, F&& f) {
  (f(TypeTag<Ts>{}), ...);
}

template <class... Lists>
struct Concat {
  using type = TypeList<>;
};
template <class... A>
struct Concat<TypeList<A...>> {
  using type = TypeList<A...>;
};
template <class... A, class... B, class... Rest>
struct Concat<TypeList<A...>, TypeList<B...>, Rest...> : Concat<TypeList<A..., B...>, Rest...> {};

template <class List>
struct Front;
template <class T, class... Ts>
struct Front<TypeList<T, Ts...>> {
  using type = T;
};

template <class T, class List>
struct Contains;
template <class T, class... Ts>
struct Contains<T, TypeList<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

// One engine: its policies, one per value type in kTokenValueTypes' order;
// none where the build lacks the library (the engine keeps its token code).
template <class... Policies>
struct EngineEntry {
  using Values = TypeList<Policies...>;
  static constexpr bool kBuilt = sizeof...(Policies) > 0;
};

struct CholmodEntry : EngineEntry<Cholmod, CholmodC128, CholmodF32, CholmodC64> {
  static constexpr std::string_view kName = "cholmod";
  static constexpr std::string_view kOpAttr = "mode";  // CHOLMOD's partial solves (sys)
};
struct KluEntry : EngineEntry<Klu, KluC128, KluF32, KluC64> {
  static constexpr std::string_view kName = "klu";
  static constexpr std::string_view kOpAttr = "trans";
};
struct UmfpackEntry : EngineEntry<Umfpack, UmfpackC128, UmfpackF32, UmfpackC64> {
  static constexpr std::string_view kName = "umfpack";
  static constexpr std::string_view kOpAttr = "trans";
};
#ifdef KORVANE_HAVE_MUMPS
struct MumpsEntry : EngineEntry<Mumps, MumpsC128, MumpsF32, MumpsC64> {
#else
struct MumpsEntry : EngineEntry<> {
#endif
  static constexpr std::string_view kName = "mumps";
  static constexpr std::string_view kOpAttr = "trans";
};
#ifdef KORVANE_HAVE_MUMPS
struct MumpsLuEntry : EngineEntry<MumpsLu, MumpsLuC128, MumpsLuF32, MumpsLuC64> {
#else
struct MumpsLuEntry : EngineEntry<> {
#endif
  static constexpr std::string_view kName = "mumps_lu";
  static constexpr std::string_view kOpAttr = "trans";
};

// SuiteSparseQR, m x n. kOpAttr names its solve's product selector (op 0
// x = A^+ b, 1 its adjoint, 2 the Gram matrix's inverse; spqr/engine.h),
// not a transpose flag as the square engines' trans/mode; its targets are
// its own handlers (spqr/handlers.h), not the generic ones.
struct SpqrEntry : EngineEntry<Spqr, SpqrC128, SpqrF32, SpqrC64> {
  static constexpr std::string_view kName = "spqr";
  static constexpr std::string_view kOpAttr = "op";
};

using Engines = TypeList<CholmodEntry, KluEntry, UmfpackEntry, MumpsEntry, MumpsLuEntry, SpqrEntry>;

// Every policy of the build, engine by engine.
template <class List>
struct PoliciesOf;
template <class... Entries>
struct PoliciesOf<TypeList<Entries...>> {
  using type = typename Concat<typename Entries::Values...>::type;
};
using Policies = PoliciesOf<Engines>::type;

// The entry of policy P (EntryOf<KluC64> is KluEntry): where a target's
// policy finds its engine's facts, such as its op attribute.
template <class P, class List>
struct EntryIn;
template <class P, class Entry, class... Rest>
struct EntryIn<P, TypeList<Entry, Rest...>>
    : std::conditional_t<Contains<P, typename Entry::Values>::value, TypeTag<Entry>, EntryIn<P, TypeList<Rest...>>> {
};
template <class P>
using EntryOf = typename EntryIn<P, Engines>::type;

// A policy owns its pattern cache and token registry unless it is a
// Narrowed one, which computes in (and shares the containers of) its wider
// base.
template <class E>
constexpr bool kOwnsContainers = std::is_same_v<typename E::Scalar, typename E::Wide>;
template <class List>
struct OwningOf;
template <class... Es>
struct OwningOf<TypeList<Es...>> {
  using type = typename Concat<std::conditional_t<kOwnsContainers<Es>, TypeList<Es>, TypeList<>>...>::type;
};
using OwningPolicies = OwningOf<Policies>::type;

// ---- The list against the token kinds' names and value types.

namespace engines_check {

template <class... Entries>
constexpr bool names_match(TypeList<Entries...>) {
  if (sizeof...(Entries) != static_cast<size_t>(kTokenEngineCount)) return false;
  const std::string_view names[] = {Entries::kName...};
  for (int k = 0; k < kTokenEngineCount; ++k)
    if (names[k] != kTokenEngines[k]) return false;
  return true;
}

// An entry's policies all carry its name, and their value types follow
// kTokenValueTypes' order, each at most once.
template <class Entry, class... Ps>
constexpr bool policies_match(TypeList<Ps...>) {
  if constexpr (sizeof...(Ps) == 0) {
    return true;
  } else {
    const std::string_view names[] = {std::string_view(Ps::kName)...};
    const int codes[] = {token_value_code(Ps::kDtype)...};
    for (size_t k = 0; k < sizeof...(Ps); ++k) {
      if (names[k] != Entry::kName || codes[k] < 0) return false;
      if (k > 0 && codes[k] <= codes[k - 1]) return false;
    }
    return true;
  }
}
template <class... Entries>
constexpr bool all_policies_match(TypeList<Entries...>) {
  return (policies_match<Entries>(typename Entries::Values{}) && ...);
}

// A narrowed policy's base, whose containers it uses, is listed too.
template <class P, class... Owners>
constexpr bool base_listed(TypeList<Owners...>) {
  return kOwnsContainers<P> || (std::is_base_of_v<Owners, P> || ...);
}
template <class... Es>
constexpr bool narrowed_bases_listed(TypeList<Es...>) {
  return (base_listed<Es>(OwningPolicies{}) && ...);
}

}  // namespace engines_check

static_assert(engines_check::names_match(Engines{}),
              "module/engines.h's Engines and sparse/token_registry.h's kTokenEngines must name the same engines "
              "in the same order");
static_assert(engines_check::all_policies_match(Engines{}),
              "an engine entry's policies must carry its name and follow kTokenValueTypes' order");
static_assert(std::is_same_v<EntryOf<KluC64>, KluEntry> && EntryOf<Cholmod>::kOpAttr == "mode");
static_assert(engines_check::narrowed_bases_listed(Policies{}),
              "a narrowed policy's base (whose caches it uses) must be listed too");

// ---- What the module exports as _engines: one row per engine.

struct EngineFacts {
  std::string_view name;
  std::string_view op_attr;
  int token_code;
  std::array<const char*, kTokenValueTypeCount> dtypes;  // NumPy names, the first dtype_count used
  int dtype_count;
  bool built;
};

template <class Entry, class... Ps>
constexpr EngineFacts facts_of(TypeList<Ps...>) {
  EngineFacts f{Entry::kName, Entry::kOpAttr, token_engine_code(Entry::kName), {}, 0, Entry::kBuilt};
  ((f.dtypes[f.dtype_count++] = dtype_name(Ps::kDtype)), ...);
  return f;
}
template <class... Entries>
constexpr std::array<EngineFacts, sizeof...(Entries)> engine_facts(TypeList<Entries...>) {
  return {facts_of<Entries>(typename Entries::Values{})...};
}
inline constexpr auto kEngineFacts = engine_facts(Engines{});

}  // namespace korvane
