// The girepository calls this build supplies itself (native/compat/girepository.h),
// against the library and the typelibs of GLib, GObject and Gio it ships.
// Where a shim guards a call that would log a CRITICAL, the test watches the log.
#include <girepository.h>

#include <string>
#include <vector>

// The build passes NATIVE_GIREPOSITORY_VERSION as one number, the way it
// does for the binding (major * 10000 + minor * 100 + micro).
#include "native/compat/girepository.h"
#include "native/handle.h"

#include <gtest/gtest.h>

namespace {

using InfoRef = native::Handle<GIBaseInfo, gi_base_info_unref, gi_base_info_ref>;
using Strv = native::Handle<char *, g_strfreev>;
using Error = native::Handle<GError, g_error_free>;

// The messages the library logged at CRITICAL or WARNING while a test ran.
class CompatGirepository : public testing::Test {
protected:
    // Runs once, before the first test. Passing a null repository means the process-wide default
    // one, and loading Gio also loads the namespaces it depends on, which is why the tests can
    // look up names in GLib and GObject without requiring them first.
    static void SetUpTestSuite() {
        GError *error = nullptr;
        ASSERT_TRUE(g_irepository_require(nullptr, "Gio", "2.0", GIRepositoryLoadFlags(0), &error))
            << (error ? error->message : "");
    }

    // The default log handler is process-wide, so it is swapped in for each test and the old one
    // kept for TearDown. The handler gets the address of this fixture's vector, and since gtest
    // builds a new fixture for each test, each one starts with an empty log.
    void SetUp() override { previous_ = g_log_set_default_handler(record, &logged_); }
    // Must run before the fixture is destroyed, because the installed handler still points at
    // logged_.
    void TearDown() override { g_log_set_default_handler(previous_, nullptr); }

    // Tests bits rather than comparing for equality, because GLib may combine the level with flags
    // such as G_LOG_FLAG_FATAL. Messages of lower levels are dropped here, not passed on to the
    // previous handler.
    static void record(const char *, GLogLevelFlags level, const char *message, gpointer data) {
        if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
            static_cast<std::vector<std::string> *>(data)->push_back(message);
    }

    // The pointer is borrowed despite the "dup" in the call's name, so callers must not release
    // it; DefaultRepositoryIsBorrowed holds the shim to that.
    static GIRepository *repo() { return gi_repository_dup_default(); }
    // The handle takes over the reference the lookup returns. An unknown name gives an empty
    // handle, so tests that depend on the entry assert it before use.
    static InfoRef find(const char *ns, const char *name) {
        return InfoRef::steal(gi_repository_find_by_name(repo(), ns, name));
    }
    // Arguments count from 0, and the returned handle owns its own reference.
    static InfoRef argument(GIBaseInfo *callable, int n) {
        return InfoRef::steal(gi_callable_info_get_arg(callable, n));
    }
    // The temporary argument handle lives until the end of the full expression, so the argument
    // info is still held while its type is fetched.
    static InfoRef type_of_argument(GIBaseInfo *callable, int n) {
        return InfoRef::steal(gi_arg_info_get_type_info(argument(callable, n).get()));
    }

    // Filled by record() through the pointer given in SetUp; an empty vector at the end of a test
    // means the guards answered before the library could complain.
    std::vector<std::string> logged_;

private:
    GLogFunc previous_ = nullptr;
};

TEST_F(CompatGirepository, VersionNumberIsTheLibrarys) {
    // Checks the headers compiled against, while the second check asks the library loaded at run
    // time. With the build's formula, a version 1.80.1 would be 1 * 10000 + 80 * 100 + 1 = 18001.
    EXPECT_EQ(GI_MAJOR_VERSION * 10000 + GI_MINOR_VERSION * 100 + GI_MICRO_VERSION,
              NATIVE_GIREPOSITORY_VERSION);
    EXPECT_EQ(static_cast<int>(gi_get_major_version() * 10000 + gi_get_minor_version() * 100 +
                               gi_get_micro_version()),
              NATIVE_GIREPOSITORY_VERSION);
}

TEST_F(CompatGirepository, DefaultRepositoryIsBorrowed) {
    GIRepository *library_default = g_irepository_get_default();
    // The count is read before the two shim calls and compared after them; a shim that took a
    // reference would leave it two higher.
    guint references = G_OBJECT(library_default)->ref_count;
    EXPECT_EQ(gi_repository_dup_default(), library_default);
    EXPECT_EQ(gi_repository_dup_default(), library_default);
    EXPECT_EQ(G_OBJECT(library_default)->ref_count, references);
}

TEST_F(CompatGirepository, RequireTakesTheLoadFlags) {
    Error error;
    EXPECT_NE(gi_repository_require(repo(), "GLib", "2.0", GI_REPOSITORY_LOAD_FLAG_NONE, error.out()),
              nullptr);
    // A null version accepts whichever version is available; here GObject is already loaded
    // through Gio.
    EXPECT_NE(gi_repository_require(repo(), "GObject", nullptr, GI_REPOSITORY_LOAD_FLAG_LAZY,
                                    error.out()),
              nullptr);
    EXPECT_FALSE(error);
    // Comes last because it fills the error, which the check above needs to be still empty after
    // the two successful loads.
    EXPECT_EQ(gi_repository_require(repo(), "NoSuchNamespace", nullptr,
                                    GI_REPOSITORY_LOAD_FLAG_NONE, error.out()),
              nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, G_IREPOSITORY_ERROR);
}

TEST_F(CompatGirepository, VersionsComeAsAStringVector) {
    // The library's own list is the reference for both length and order. The caller owns the list
    // and its strings, hence g_list_free_full below.
    GList *expected = g_irepository_enumerate_versions(repo(), "GLib");
    // Starts at a value no real count should have, so a shim that forgot to write the count would
    // be noticed.
    size_t n = 99;
    Strv versions = Strv::steal(gi_repository_enumerate_versions(repo(), "GLib", &n));
    ASSERT_TRUE(versions);
    EXPECT_EQ(n, g_list_length(expected));
    // The vector must end with a null pointer right after its n entries, as g_strfreev relies on
    // that.
    EXPECT_EQ(versions.get()[n], nullptr);
    size_t i = 0;
    for (GList *l = expected; l; l = l->next, i++)
        EXPECT_STREQ(versions.get()[i], static_cast<char *>(l->data));
    g_list_free_full(expected, g_free);
    EXPECT_GE(n, 1u);

    // An unknown namespace yields an empty, terminated vector with count 0, not null, unlike the
    // dependency calls in UnloadedNamespacesAreGuarded.
    Strv none = Strv::steal(gi_repository_enumerate_versions(repo(), "NoSuchNamespace", &n));
    ASSERT_TRUE(none);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(none.get()[0], nullptr);
}

TEST_F(CompatGirepository, StringVectorsComeWithTheirCount) {
    size_t n = 0;
    Strv loaded = Strv::steal(gi_repository_get_loaded_namespaces(repo(), &n));
    EXPECT_EQ(n, g_strv_length(loaded.get()));
    EXPECT_TRUE(g_strv_contains(loaded.get(), "Gio"));

    // Dependencies are written as name and version, "GLib-2.0", whereas the loaded namespaces
    // above are bare names such as "Gio".
    Strv all = Strv::steal(gi_repository_get_dependencies(repo(), "Gio", &n));
    EXPECT_EQ(n, g_strv_length(all.get()));
    EXPECT_TRUE(g_strv_contains(all.get(), "GLib-2.0"));
    Strv direct = Strv::steal(gi_repository_get_immediate_dependencies(repo(), "Gio", &n));
    EXPECT_EQ(n, g_strv_length(direct.get()));
    EXPECT_TRUE(g_strv_contains(direct.get(), "GObject-2.0"));
}

// 1.x logs a CRITICAL for these and returns nothing; the guards answer first.
TEST_F(CompatGirepository, UnloadedNamespacesAreGuarded) {
    const char *ns = "NoSuchNamespace";
    size_t n = 99;
    EXPECT_EQ(gi_repository_get_dependencies(repo(), ns, &n), nullptr);
    EXPECT_EQ(n, 0u);
    // Set again because the call before has already zeroed it; otherwise this check would pass
    // even if the count were never written.
    n = 99;
    EXPECT_EQ(gi_repository_get_immediate_dependencies(repo(), ns, &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(gi_repository_get_typelib_path(repo(), ns), nullptr);
    EXPECT_EQ(gi_repository_get_version(repo(), ns), nullptr);
    EXPECT_EQ(gi_repository_get_n_infos(repo(), ns), -1);
    EXPECT_EQ(gi_repository_get_n_infos(repo(), nullptr), -1);
    EXPECT_FALSE(gi_repository_is_registered(repo(), ns, nullptr));
    EXPECT_TRUE(logged_.empty()) << logged_.front();

    // The same calls on a loaded namespace must still reach the library, so the guards cannot pass
    // by refusing everything.
    EXPECT_STREQ(gi_repository_get_version(repo(), "Gio"), "2.0");
    EXPECT_NE(gi_repository_get_typelib_path(repo(), "Gio"), nullptr);
    EXPECT_TRUE(gi_repository_is_registered(repo(), "Gio", "2.0"));
}

TEST_F(CompatGirepository, InfosByIndexNameAndType) {
    int n = gi_repository_get_n_infos(repo(), "GLib");
    EXPECT_EQ(n, g_irepository_get_n_infos(repo(), "GLib"));
    // n - 1 is the highest valid index, so this catches a shim that is off by one. The two lookups
    // may return separate info objects, so they are compared with gi_base_info_equal and not by
    // pointer.
    InfoRef last = InfoRef::steal(gi_repository_get_info(repo(), "GLib", static_cast<unsigned>(n - 1)));
    InfoRef expected = InfoRef::steal(g_irepository_get_info(repo(), "GLib", n - 1));
    EXPECT_TRUE(gi_base_info_equal(last.get(), expected.get()));

    InfoRef found = find("GLib", "file_get_contents");
    ASSERT_TRUE(found);
    EXPECT_STREQ(gi_base_info_get_name(found.get()), "file_get_contents");
    InfoRef object = InfoRef::steal(gi_repository_find_by_gtype(repo(), G_TYPE_OBJECT));
    ASSERT_TRUE(object);
    EXPECT_STREQ(gi_base_info_get_name(object.get()), "Object");
}

TEST_F(CompatGirepository, SearchPathsTakeNoRepository) {
    // The library's search path is a list shared by the whole process, so the null repository does
    // not matter and the entry stays in place for later tests. A prepended path must be at its
    // head.
    gi_repository_prepend_search_path(nullptr, "/nonexistent/typelibs");
    EXPECT_STREQ(static_cast<const char *>(g_irepository_get_search_path()->data),
                 "/nonexistent/typelibs");
    gi_repository_prepend_library_path(repo(), "/nonexistent/libraries");  // no getter to read back
    EXPECT_TRUE(logged_.empty());
}

TEST_F(CompatGirepository, FlagsAreAKindApartFromEnums) {
    InfoRef flags = find("GLib", "FileTest");
    InfoRef enumeration = find("GLib", "ChecksumType");
    EXPECT_EQ(gi_info_kind(flags.get()), InfoKind::flags);
    EXPECT_EQ(gi_info_kind(enumeration.get()), InfoKind::enum_);
    EXPECT_TRUE(gi_is_flags_info(flags.get()));
    EXPECT_FALSE(gi_is_flags_info(enumeration.get()));
    // Flags count as enums too, so code that tells the two apart must ask gi_is_flags_info or
    // compare kinds; gi_is_enum_info alone is true for both.
    EXPECT_TRUE(gi_is_enum_info(flags.get()));
    EXPECT_TRUE(gi_is_enum_info(enumeration.get()));
    EXPECT_STREQ(gi_info_type_name(flags.get()), "GIFlagsInfo");
    EXPECT_STREQ(gi_info_type_name(enumeration.get()), "GIEnumInfo");
}

TEST_F(CompatGirepository, KindsOfOtherInfos) {
    // The last column says whether the entry is a registered type: true for the struct, object,
    // interface and union rows, false for the function, callback and constant.
    struct Case {
        const char *ns, *name;
        InfoKind kind;
        const char *type_name;
        bool registered;
    } cases[] = {
        {"GLib", "file_get_contents", InfoKind::function, "GIFunctionInfo", false},
        {"GLib", "SourceFunc", InfoKind::callback, "GICallbackInfo", false},
        {"GLib", "Bytes", InfoKind::struct_, "GIStructInfo", true},
        {"GObject", "Object", InfoKind::object, "GIObjectInfo", true},
        {"Gio", "File", InfoKind::interface, "GIInterfaceInfo", true},
        {"GLib", "MAJOR_VERSION", InfoKind::constant, "GIConstantInfo", false},
        {"GLib", "Mutex", InfoKind::union_, "GIUnionInfo", true},
    };
    for (const Case &c : cases) {
        InfoRef info = find(c.ns, c.name);
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(gi_info_kind(info.get()), c.kind) << c.name;
        EXPECT_STREQ(gi_info_type_name(info.get()), c.type_name);
        EXPECT_EQ(gi_is_registered_type_info(info.get()), c.registered) << c.name;
    }
    // Type and argument infos have no name to look up in a namespace, so they are reached through
    // a callable instead of the table.
    InfoRef type = InfoRef::steal(gi_callable_info_get_return_type(find("GLib", "getenv").get()));
    EXPECT_EQ(gi_info_kind(type.get()), InfoKind::type);
    InfoRef arg = argument(find("GLib", "getenv").get(), 0);
    EXPECT_EQ(gi_info_kind(arg.get()), InfoKind::arg);
}

TEST_F(CompatGirepository, FfiReturnInterfaceIsTheInfoType) {
    InfoRef checksum = find("GLib", "ChecksumType");
    EXPECT_EQ(gi_ffi_return_interface(checksum.get()), g_base_info_get_type(checksum.get()));
    EXPECT_EQ(gi_ffi_return_no_interface, GI_INFO_TYPE_INVALID);
}

TEST_F(CompatGirepository, ThrowsBitIsMaskedOff) {
    InfoRef function = find("GLib", "file_get_contents");
    // Makes sure the library does report the bit; without it the masking check below would hold
    // trivially. A function whose sole flag is GI_FUNCTION_THROWS must read back as 0 through the
    // shim.
    ASSERT_NE(g_function_info_get_flags(function.get()) & GI_FUNCTION_THROWS, 0);
    EXPECT_EQ(gi_function_info_get_flags(function.get()),
              static_cast<int>(g_function_info_get_flags(function.get()) & ~GI_FUNCTION_THROWS));
    // With the bit masked off, this call is how a caller still learns that the function takes a
    // GError.
    EXPECT_TRUE(gi_callable_info_can_throw_gerror(function.get()));

    InfoRef stream = find("Gio", "InputStream");
    InfoRef vfunc = InfoRef::steal(gi_object_info_find_vfunc(stream.get(), "close_fn"));
    ASSERT_TRUE(vfunc);
    ASSERT_NE(g_vfunc_info_get_flags(vfunc.get()) & GI_VFUNC_THROWS, 0);
    EXPECT_EQ(gi_vfunc_info_get_flags(vfunc.get()),
              static_cast<int>(g_vfunc_info_get_flags(vfunc.get()) & ~GI_VFUNC_THROWS));
}

TEST_F(CompatGirepository, PropertyAndVfuncOnlyWhereTheFlagsSaySo) {
    InfoRef binding = find("GObject", "Binding");
    InfoRef getter = InfoRef::steal(gi_object_info_find_method(binding.get(), "get_flags"));
    // The property lookup answers for functions flagged as getters or setters, so the flag is
    // confirmed before the property is expected.
    ASSERT_NE(gi_function_info_get_flags(getter.get()) & GI_FUNCTION_IS_GETTER, 0);
    InfoRef property = InfoRef::steal(gi_function_info_get_property(getter.get()));
    ASSERT_TRUE(property);
    EXPECT_STREQ(gi_base_info_get_name(property.get()), "flags");

    InfoRef plain = InfoRef::steal(gi_object_info_find_method(binding.get(), "unbind"));
    EXPECT_EQ(gi_function_info_get_property(plain.get()), nullptr);
    EXPECT_EQ(gi_function_info_get_vfunc(plain.get()), nullptr);
    // A top-level function has no containing type in which a property or vfunc could be found, so
    // it must also give null without a logged message.
    InfoRef top_level = find("GLib", "file_get_contents");
    EXPECT_EQ(gi_function_info_get_property(top_level.get()), nullptr);
    EXPECT_EQ(gi_function_info_get_vfunc(top_level.get()), nullptr);
    EXPECT_TRUE(logged_.empty());
}

TEST_F(CompatGirepository, InvokerOnlyForFunctions) {
    InfoRef object = find("GObject", "Object");
    // A signal is callable but has no symbol to call, so preparing an invoker must fail with an
    // ordinary GError instead of a logged CRITICAL.
    InfoRef signal = InfoRef::steal(gi_object_info_get_signal(object.get(), 0));
    GIFunctionInvoker invoker;
    Error error;
    EXPECT_FALSE(gi_function_info_prep_invoker(signal.get(), &invoker, error.out()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, G_INVOKE_ERROR);
    EXPECT_EQ(error->code, G_INVOKE_ERROR_SYMBOL_NOT_FOUND);
    EXPECT_TRUE(logged_.empty());

    // A successful preparation resolves the symbol's address and leaves an invoker that has to be
    // cleared after use.
    EXPECT_TRUE(gi_function_info_prep_invoker(find("GLib", "getenv").get(), &invoker, error.out()));
    EXPECT_NE(invoker.native_address, nullptr);
    gi_function_invoker_clear(&invoker);
}

TEST_F(CompatGirepository, NoneIndicesComeAsFalse) {
    // The arguments are priority 0, interval 1, function 2, data 3 and notify 4, so the callback
    // at 2 has closure index 3 and destroy index 4. The interval has neither: the call returns
    // false and writes 0.
    InfoRef timeout = find("GLib", "timeout_add");
    unsigned index = 99;
    EXPECT_TRUE(gi_arg_info_get_closure_index(argument(timeout.get(), 2).get(), &index));
    EXPECT_EQ(index, 3u);
    EXPECT_TRUE(gi_arg_info_get_destroy_index(argument(timeout.get(), 2).get(), &index));
    EXPECT_EQ(index, 4u);
    index = 99;
    EXPECT_FALSE(gi_arg_info_get_closure_index(argument(timeout.get(), 1).get(), &index));
    EXPECT_EQ(index, 0u);
    index = 99;
    // The output pointer may be null when the caller just wants the yes or no answer.
    EXPECT_FALSE(gi_arg_info_get_destroy_index(argument(timeout.get(), 1).get(), nullptr));

    // Argument 1 is the contents array, whose length is delivered in argument 2. An array sized by
    // another argument has no fixed size, so that getter returns false and writes 0.
    InfoRef contents = type_of_argument(find("GLib", "file_get_contents").get(), 1);
    EXPECT_TRUE(gi_type_info_get_array_length_index(contents.get(), &index));
    EXPECT_EQ(index, 2u);
    size_t size = 99;
    EXPECT_FALSE(gi_type_info_get_array_fixed_size(contents.get(), &size));
    EXPECT_EQ(size, 0u);

    // The opposite case: the data field of GValue is an array of exactly two elements, so it has a
    // fixed size and no length argument.
    InfoRef data = InfoRef::steal(gi_struct_info_find_field(find("GObject", "Value").get(), "data"));
    InfoRef pair = InfoRef::steal(gi_field_info_get_type_info(data.get()));
    EXPECT_TRUE(gi_type_info_get_array_fixed_size(pair.get(), &size));
    EXPECT_EQ(size, 2u);
    EXPECT_FALSE(gi_type_info_get_array_length_index(pair.get(), &index));
}

TEST_F(CompatGirepository, ArrayGettersOnOtherTypes) {
    InfoRef filename = type_of_argument(find("GLib", "file_get_contents").get(), 0);
    // Left unset on purpose of the checks below, which look at the return values alone: a filename
    // is a string, not an array, so each getter must decline without logging.
    unsigned index;
    size_t size;
    EXPECT_FALSE(gi_type_info_is_zero_terminated(filename.get()));
    EXPECT_EQ(gi_type_info_get_array_type(filename.get()), -1);
    EXPECT_FALSE(gi_type_info_get_array_length_index(filename.get(), &index));
    EXPECT_FALSE(gi_type_info_get_array_fixed_size(filename.get(), &size));
    EXPECT_TRUE(logged_.empty()) << logged_.front();

    InfoRef vector = type_of_argument(find("GLib", "build_filenamev").get(), 0);
    EXPECT_TRUE(gi_type_info_is_zero_terminated(vector.get()));
    EXPECT_EQ(gi_type_info_get_array_type(vector.get()), GI_ARRAY_TYPE_C);
}

TEST_F(CompatGirepository, SignalsFoundByName) {
    InfoRef store = find("Gio", "ListModel");
    // The signal carries position, removed and added, hence the three arguments expected below;
    // the instance is not counted.
    InfoRef changed = InfoRef::steal(gi_interface_info_find_signal(store.get(), "items-changed"));
    ASSERT_TRUE(changed);
    EXPECT_EQ(gi_callable_info_get_n_args(changed.get()), 3);
    InfoRef object = find("GObject", "Object");
    InfoRef notify = InfoRef::steal(gi_object_info_find_signal(object.get(), "notify"));
    ASSERT_TRUE(notify);
    EXPECT_EQ(gi_info_kind(notify.get()), InfoKind::signal);
    EXPECT_EQ(gi_object_info_find_signal(object.get(), "nosuch"), nullptr);
}

TEST_F(CompatGirepository, ParameterTypesAreBoundsChecked) {
    // An array has one parameter type, its element, so index 0 is valid and index 1 must come back
    // as null.
    InfoRef array = type_of_argument(find("GLib", "file_get_contents").get(), 1);
    InfoRef item = InfoRef::steal(gi_type_info_get_param_type(array.get(), 0));
    ASSERT_TRUE(item);
    EXPECT_EQ(gi_type_info_get_tag(item.get()), GI_TYPE_TAG_UINT8);
    EXPECT_EQ(gi_type_info_get_param_type(array.get(), 1), nullptr);

    // A hash table has two parameter types, the key at 0 and the value at 1, which makes 2 the
    // first index out of range.
    InfoRef table = InfoRef::steal(
        gi_callable_info_get_return_type(find("GLib", "uri_parse_params").get()));
    ASSERT_EQ(gi_type_info_get_tag(table.get()), GI_TYPE_TAG_GHASH);
    EXPECT_TRUE(InfoRef::steal(gi_type_info_get_param_type(table.get(), 0)));
    EXPECT_TRUE(InfoRef::steal(gi_type_info_get_param_type(table.get(), 1)));
    EXPECT_EQ(gi_type_info_get_param_type(table.get(), 2), nullptr);

    // A plain string has no parameter types, so even index 0 is out of range.
    InfoRef filename = type_of_argument(find("GLib", "file_get_contents").get(), 0);
    EXPECT_EQ(gi_type_info_get_param_type(filename.get(), 0), nullptr);
}

}  // namespace
