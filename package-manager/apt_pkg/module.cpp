// Module start-up of apt_pkg: exceptions, the global configuration, the
// types, the constants and the "apt_pkg._C_API" capsule.
#include <apt-pkg/acquire-item.h>
#include <apt-pkg/acquire-worker.h>
#include <apt-pkg/cdrom.h>
#include <apt-pkg/configuration.h>
#include <apt-pkg/indexfile.h>
#include <apt-pkg/init.h>
#include <apt-pkg/metaindex.h>
#include <apt-pkg/orderlist.h>
#include <apt-pkg/packagemanager.h>
#include <apt-pkg/sourcelist.h>
#include <apt-pkg/tagfile.h>

#include "apt_pkg.h"
#include "native/module.h"

// Builds the apt_pkg module when Python imports it. PyInit_apt_pkg runs init_module, which readies
// the types needed early, creates the exceptions, makes the module and then adds the
// configuration, the types and the constants. The order matters: a type must be ready before an
// instance is made or constants are put on it, and the C API table must be filled before its
// capsule is published. Each step stops at its first failure, and the import then fails with the
// Python error that is set. Exceptions, types and the table are globals shared by the whole
// process.
PyObject *PyRookCacheMismatchError = nullptr;

namespace {

// Maps each Python name to its C++ function. The wrapper chosen must fit the function's signature:
// varargs functions get one argument tuple, fastcall_keywords functions an argument array with
// keyword names. Python keeps pointers into this table, so it must live as long as the module, and
// end_of_methods must stay last because the table carries no length.
PyMethodDef module_methods[] = {
    native::varargs<PkgInit>("init",
        "init()\n\nLoad the configuration and set up the package system: init_config()\n"
        "followed by init_system()."),
    native::varargs<PkgInitConfig>("init_config",
        "init_config()\n\nLoad the default configuration, then the configuration files."),
    native::varargs<PkgInitSystem>("init_system",
        "init_system()\n\nSet up the package system from the loaded configuration."),
    native::varargs<PkgGetText>("gettext",
        "gettext(msg: str[, domain: str = 'rookery']) -> str\n\nLook the message up in the message catalogue "
        "of the domain; the message\nitself when it has no translation."),
    native::varargs<OpenMaybeClearSignedFile>("open_maybe_clear_signed_file",
        "open_maybe_clear_signed_file(file: str) -> int\n\nOpen the file, leaving out a clear signature around "
        "its text, and\nreturn a descriptor that reads the text; it belongs to the caller."),
    native::varargs<PkgGetLock>("get_lock",
        "get_lock(file: str, errors: bool) -> int\n\nCreate the file if needed and lock it. Return the descriptor "
        "that\nholds the lock, or -1 when the lock is taken elsewhere (an Error\nwhen 'errors' is true). "
        "FileLock does the same as a context manager."),
    native::varargs<PkgSystemLock>("pkgsystem_lock",
        "pkgsystem_lock() -> bool\n\nTake the package system's lock."),
    native::varargs<PkgSystemUnLock>("pkgsystem_unlock",
        "pkgsystem_unlock() -> bool\n\nRelease the package system's lock."),
    native::varargs<PkgSystemLockInner>("pkgsystem_lock_inner",
        "pkgsystem_lock_inner() -> bool\n\nTake the inner lock again after pkgsystem_unlock_inner(), once the\n"
        "installer has run."),
    native::varargs<PkgSystemUnLockInner>("pkgsystem_unlock_inner",
        "pkgsystem_unlock_inner() -> bool\n\nRelease the inner lock, so that the installer can be run while the\n"
        "outer lock is held."),
    native::varargs<PkgSystemIsLocked>("pkgsystem_is_locked",
        "pkgsystem_is_locked() -> bool\n\nWhether the package system's lock is held by this process."),
    native::varargs<LoadConfig>("read_config_file",
        "read_config_file(configuration: apt_pkg.Configuration, filename: str)\n\nRead the options of the file "
        "into the configuration."),
    native::varargs<LoadConfigDir>("read_config_dir",
        "read_config_dir(configuration: apt_pkg.Configuration, dirname: str)\n\nRead every configuration file "
        "of the directory, in the order the\nlibrary gives them, into the configuration."),
    native::varargs<LoadConfigISC>("read_config_file_isc",
        "read_config_file_isc(configuration: apt_pkg.Configuration, filename: str)\n\nRead a file written in the "
        "sectional syntax into the configuration."),
    native::varargs<ParseCommandLine>("parse_commandline",
        "parse_commandLine(config: Configuration, options: list, argv: list) -> list\n\nParse argv (program "
        "name first) into the configuration. Each option\nis a tuple (short option, long option or None, "
        "configuration name[,\ntype]) where type is one of 'HasArg', 'IntLevel', 'Boolean',\n'InvBoolean', "
        "'ConfigFile' or 'ArbItem' (default: a boolean). Return\nthe arguments that are no options."),
    native::fastcall_keywords<VersionCompare>("version_compare",
        "version_compare(a: str, b: str) -> int\n\nCompare two versions: negative when a is older than b, 0 when "
        "they\nare equal, positive when a is newer."),
    native::fastcall_keywords<CheckDep>("check_dep",
        "check_dep(pkg_ver: str, dep_op: str, dep_ver: str) -> bool\n\nWhether the version pkg_ver satisfies "
        "the relation dep_op (one of\n<, <=, =, >=, >, << and >>) against dep_ver."),
    native::fastcall_keywords<UpstreamVersion>("upstream_version",
        "upstream_version(ver: str) -> str\n\nThe upstream part of a version: without epoch and revision."),
    native::fastcall_keywords<ParseDepends>("parse_depends",
        "parse_depends(s: str[, strip_multi_arch : bool = True[, architecture : string]]) -> list\n\nParse a "
        "dependency field into a list of or-groups, each a list of\n(package, version, relation) tuples; "
        "version and relation are ''\nwhen the dependency has no version restriction."),
    native::fastcall_keywords<ParseSrcDepends>("parse_src_depends",
        "parse_src_depends(s: str[, strip_multi_arch : bool = True[, architecture : string]]) -> list\n\nLike "
        "parse_depends(), for build dependencies: architecture lists and\nrestriction lists are applied and "
        "dependencies they exclude are left out."),
    native::varargs<md5sum>("md5sum",
        "md5sum(object) -> str\n\nThe MD5 digest of a bytes object or of an open file, in hexadecimal.\n"
        "Deprecated: use apt_pkg.Hashes."),
    native::varargs<sha1sum>("sha1sum",
        "sha1sum(object) -> str\n\nThe SHA-1 digest of a bytes object or of an open file, in hexadecimal.\n"
        "Deprecated: use apt_pkg.Hashes."),
    native::varargs<sha256sum>("sha256sum",
        "sha256sum(object) -> str\n\nThe SHA-256 digest of a bytes object or of an open file, in hexadecimal.\n"
        "Deprecated: use apt_pkg.Hashes."),
    native::varargs<sha512sum>("sha512sum",
        "sha512sum(object) -> str\n\nThe SHA-512 digest of a bytes object or of an open file, in hexadecimal.\n"
        "Deprecated: use apt_pkg.Hashes."),
    native::varargs<GetArchitectures>("get_architectures",
        "get_architectures() -> list\n\nThe architectures the package system handles, the native one first."),
    native::fastcall_keywords<StrCheckDomainList>("check_domain_list",
        "check_domain_list(host: str, domains: str) -> bool\n\nWhether the host is in one of the domains of the "
        "comma-separated list."),
    native::fastcall_keywords<StrQuoteString>("quote_string",
        "quote_string(string: str, repl: str) -> str\n\nEscape every character that a URL may not hold, and every "
        "character\nof repl, as a percent sign and its code in hexadecimal."),
    native::fastcall_keywords<StrDeQuote>("dequote_string",
        "dequote_string(string: str) -> str\n\nUndo quote_string(): replace each percent sign and two hexadecimal "
        "digits\nby the character they encode."),
    native::fastcall_keywords<StrSizeToStr>("size_to_str",
        "size_to_str(bytes: int) -> str\n\nA size as a short text with a decimal unit prefix (k, M, G, ...)."),
    native::fastcall_keywords<StrTimeToStr>("time_to_str",
        "time_to_str(seconds: int) -> str\n\nA duration as days, hours, minutes and seconds."),
    native::fastcall_keywords<StrURItoFileName>("uri_to_filename",
        "uri_to_filename(uri: str) -> str\n\nThe file name the package manager stores the URI's download under."),
    native::fastcall_keywords<StrBase64Encode>("base64_encode",
        "base64_encode(value: bytes) -> str\n\nThe value in Base64; it may not contain NUL bytes."),
    native::fastcall_keywords<StrStringToBool>("string_to_bool",
        "string_to_bool(string: str) -> int\n\n1 for a word meaning yes (yes, true, on, ...), 0 for one meaning no,\n"
        "-1 for anything else."),
    native::fastcall_keywords<StrTimeRFC1123>("time_rfc1123",
        "time_rfc1123(unixtime: int) -> str\n\nA point in time in the form RFC 1123 gives for HTTP dates."),
    native::fastcall_keywords<StrStrToTime>("str_to_time",
        "str_to_time(rfc_time: str) -> int\n\nThe seconds since the epoch of an RFC 1123 date, or None when the\n"
        "text is no such date."),
    native::end_of_methods,
};

// The size -1 says that the module keeps its state in globals and so cannot be set up separately
// for each subinterpreter. The first null after the methods means there are no initialisation
// slots: PyInit_apt_pkg returns a finished module. The others leave out the traverse, clear and
// free hooks, as there is no per-module state to look after.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "apt_pkg",
    "Classes and functions wrapping the apt-pkg library.\n\nThe apt_pkg module provides several classes and functions "
    "for accessing\nthe functionality provided by the apt-pkg library. Typical uses might\ninclude reading APT index "
    "files and configuration files and installing\nor removing packages.",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Slot layout of the C API table: for each wrapped type its type object,
// wrapping function and accessor. Types of the module that are not built
// yet keep their slots empty; other modules read the table by position.
enum : size_t { kCApiSlots = 100 };
// Static storage starts out as null pointers, so a slot that fill_c_api() does not set reads as
// null. The capsule hands out this very array, not a copy, so it must stay in place for the life
// of the process.
void *CApiTable[kCApiSlots];

// Gives the address of GetCpp<T> as a plain pointer for the table. The user of a slot must cast it
// back to T &(*)(PyObject *) with the same T; the table carries no type information that could
// reveal a mismatch.
template <class T>
void *accessor() {
    return reinterpret_cast<void *>(&GetCpp<T>);
}

// Writes every slot by a fixed number. Since readers index by position, an entry that moves breaks
// modules already built against the table; a new type belongs after the last triple, with
// kCApiSlots raised to fit.
void fill_c_api() {
    // Fills three slots in a row: triple(57, ...) puts the type of IndexFile in 57, its wrapping
    // function in 58 and its accessor in 59. No bounds are checked, so slot + 2 must stay below
    // kCApiSlots.
    auto triple = [](size_t slot, PyTypeObject *type, void *wrap, void *get) {
        CApiTable[slot] = type;
        CApiTable[slot + 1] = wrap;
        CApiTable[slot + 2] = get;
    };
    triple(0, &PyAcquire_Type, reinterpret_cast<void *>(&PyAcquire_FromCpp), accessor<pkgAcquire *>());
    triple(3, &PyAcquireFile_Type, reinterpret_cast<void *>(&PyAcquireFile_FromCpp), accessor<pkgAcqFile *>());
    triple(6, &PyAcquireItem_Type, reinterpret_cast<void *>(&PyAcquireItem_FromCpp), accessor<pkgAcquire::Item *>());
    triple(9, &PyAcquireItemDesc_Type, reinterpret_cast<void *>(&PyAcquireItemDesc_FromCpp),
           accessor<pkgAcquire::ItemDesc *>());
    triple(12, &PyAcquireWorker_Type, reinterpret_cast<void *>(&PyAcquireWorker_FromCpp),
           accessor<pkgAcquire::Worker *>());
    triple(15, &PyActionGroup_Type, reinterpret_cast<void *>(&PyActionGroup_FromCpp),
           accessor<pkgDepCache::ActionGroup *>());
    triple(18, &PyCache_Type, reinterpret_cast<void *>(&PyCache_FromCpp), accessor<pkgCache *>());
    triple(21, &PyCacheFile_Type, reinterpret_cast<void *>(&PyCacheFile_FromCpp), accessor<pkgCacheFile *>());
    // The accessor's type must be the one the wrapper stores: pkgCdrom is held by value, while the
    // entry above holds a pkgCacheFile pointer.
    triple(24, &PyCdrom_Type, reinterpret_cast<void *>(&PyCdrom_FromCpp), accessor<pkgCdrom>());
    triple(27, &PyConfiguration_Type, reinterpret_cast<void *>(&PyConfiguration_FromCpp), accessor<Configuration *>());
    triple(30, &PyDepCache_Type, reinterpret_cast<void *>(&PyDepCache_FromCpp), accessor<pkgDepCache *>());
    triple(33, &PyDependency_Type, reinterpret_cast<void *>(&PyDependency_FromCpp), accessor<pkgCache::DepIterator>());
    // Only the type is published; slots 37 and 38 are null, so a reader has to test them before a
    // call. PackageList, PackageRecords, SourceRecords and SourceRecordFiles are entered the same
    // way.
    triple(36, &PyDependencyList_Type, nullptr, nullptr);
    triple(39, &PyDescription_Type, reinterpret_cast<void *>(&PyDescription_FromCpp),
           accessor<pkgCache::DescIterator>());
    // Hashes cannot be copied safely (its copies would share one private
    // state and free it twice), so the table has no wrapping function for it.
    triple(42, &PyHashes_Type, nullptr, accessor<Hashes>());
    triple(45, &PyHashString_Type, reinterpret_cast<void *>(&PyHashString_FromCpp), accessor<HashString *>());
    triple(48, &PyMetaIndex_Type, reinterpret_cast<void *>(&PyMetaIndex_FromCpp), accessor<metaIndex *>());
    triple(51, &PyPackage_Type, reinterpret_cast<void *>(&PyPackage_FromCpp), accessor<pkgCache::PkgIterator>());
    triple(54, &PyPackageFile_Type, reinterpret_cast<void *>(&PyPackageFile_FromCpp),
           accessor<pkgCache::PkgFileIterator>());
    triple(57, &PyIndexFile_Type, reinterpret_cast<void *>(&PyIndexFile_FromCpp), accessor<pkgIndexFile *>());
    triple(60, &PyPackageList_Type, nullptr, nullptr);
    triple(63, &PyPackageManager_Type, reinterpret_cast<void *>(&PyPackageManager_FromCpp),
           accessor<pkgPackageManager *>());
    // The fancy progress has its type alone, which shifts every later triple.
    CApiTable[66] = &PyPackageManagerProgressFancy_Type;
    // Up to here the triples start at multiples of 3; from 67 on they start one past a multiple:
    // 67, 70, 73 and so on to 97.
    triple(67, &PyPackageRecords_Type, nullptr, nullptr);
    triple(70, &PyPolicy_Type, reinterpret_cast<void *>(&PyPolicy_FromCpp), accessor<pkgPolicy *>());
    triple(73, &PyProblemResolver_Type, reinterpret_cast<void *>(&PyProblemResolver_FromCpp),
           accessor<pkgProblemResolver *>());
    triple(76, &PySourceList_Type, reinterpret_cast<void *>(&PySourceList_FromCpp), accessor<pkgSourceList *>());
    triple(79, &PySourceRecords_Type, nullptr, nullptr);
    // Tag files and tag sections can be read through the table but not wrapped: the middle slot is
    // null, as it is for Hashes.
    triple(82, &PyTagFile_Type, nullptr, accessor<pkgTagFile>());
    triple(85, &PyTagSection_Type, nullptr, accessor<pkgTagSection>());
    triple(88, &PyVersion_Type, reinterpret_cast<void *>(&PyVersion_FromCpp), accessor<pkgCache::VerIterator>());
    triple(91, &PyGroup_Type, reinterpret_cast<void *>(&PyGroup_FromCpp), accessor<pkgCache::GrpIterator>());
    triple(94, &PyOrderList_Type, reinterpret_cast<void *>(&PyOrderList_FromCpp), accessor<pkgOrderList *>());
    // Takes slots 97, 98 and 99, the end of the table: 33 triples and one single slot make 100.
    triple(97, &PySourceRecordFiles_Type, nullptr, nullptr);
}

// These numbers are literals, so the compiler does not compare them with apt-pkg's dependency
// types. They have to equal the library's values, because scripts compare them with the numbers
// the library reports.
const native::IntConstant dependency_constants[] = {
    {"TYPE_DEPENDS", 1},   {"TYPE_PREDEPENDS", 2}, {"TYPE_SUGGESTS", 3},    {"TYPE_RECOMMENDS", 4}, {"TYPE_CONFLICTS", 5},
    {"TYPE_REPLACES", 6},  {"TYPE_OBSOLETES", 7},  {"TYPE_DPKG_BREAKS", 8}, {"TYPE_ENHANCES", 9},
};
// Apart from 0, which has two names, the values are bits that can be combined:
// MULTI_ARCH_ALL_FOREIGN is 1 + 2 = 3 and MULTI_ARCH_ALL_ALLOWED is 1 + 8 = 9. Test for a single
// property with a bitwise and, not with equality.
const native::IntConstant version_constants[] = {
    {"MULTI_ARCH_NO", 0},      {"MULTI_ARCH_NONE", 0},        {"MULTI_ARCH_ALL", 1},
    {"MULTI_ARCH_FOREIGN", 2}, {"MULTI_ARCH_SAME", 4},        {"MULTI_ARCH_ALLOWED", 8},
    {"MULTI_ARCH_ALL_FOREIGN", 3}, {"MULTI_ARCH_ALL_ALLOWED", 9},
};
// Each flag is a bit of its own, so a package can carry several at once. FLAG_STATES_MASK joins
// the three state flags: 16 + 32 + 64 = 112. A new state flag would have to enter the mask as
// well.
const native::IntConstant order_list_constants[] = {
    {"FLAG_ADDED", 1},     {"FLAG_ADD_PENDIG", 2},  {"FLAG_IMMEDIATE", 4}, {"FLAG_LOOP", 8},
    {"FLAG_UNPACKED", 16}, {"FLAG_CONFIGURED", 32}, {"FLAG_REMOVED", 64},  {"FLAG_IN_LIST", 128},
    {"FLAG_AFTER", 256},   {"FLAG_STATES_MASK", 112},
};
// Must equal pkgPackageManager::OrderResult. The install adaptor passes the same numbers through a
// child's exit status, so Completed has to stay 0.
const native::IntConstant package_manager_constants[] = {
    {"RESULT_COMPLETED", 0}, {"RESULT_FAILED", 1}, {"RESULT_INCOMPLETE", 2}};
// The numbers overlap with the package manager's results: 2 means cancelled here but incomplete
// there. The two sets therefore sit on different types and must not be compared with each other.
const native::IntConstant acquire_constants[] = {
    {"RESULT_CANCELLED", 2}, {"RESULT_CONTINUE", 0}, {"RESULT_FAILED", 1}};
// The entries need not be in numerical order, as each is added by name; the values run from 0 to 5
// without a gap.
const native::IntConstant acquire_item_constants[] = {
    {"STAT_IDLE", 0},  {"STAT_FETCHING", 1},  {"STAT_DONE", 2}, {"STAT_TRANSIENT_NETWORK_ERROR", 5},
    {"STAT_ERROR", 3}, {"STAT_AUTH_ERROR", 4},
};
// The kinds of change a Tag can stand for; they are put on the Tag type itself, not on the module.
const native::IntConstant tag_constants[] = {{"REMOVE", 0}, {"REWRITE", 2}, {"RENAME", 1}};

// Four families share this table and reuse the same small numbers, so a value means something only
// within its prefix: 2 is PRI_IMPORTANT, SELSTATE_HOLD and INSTSTATE_HOLD alike. CURSTATE skips 3,
// so its values cannot be taken as a dense range. INSTSTATE_HOLD_REINSTREQ is the two bits
// together, 1 + 2 = 3.
const native::IntConstant module_constants[] = {
    {"PRI_IMPORTANT", 2},
    {"PRI_REQUIRED", 1},
    {"PRI_STANDARD", 3},
    {"PRI_OPTIONAL", 4},
    {"PRI_EXTRA", 5},
    {"CURSTATE_NOT_INSTALLED", 0},
    {"CURSTATE_UNPACKED", 1},
    {"CURSTATE_HALF_CONFIGURED", 2},
    {"CURSTATE_HALF_INSTALLED", 4},
    {"CURSTATE_CONFIG_FILES", 5},
    {"CURSTATE_INSTALLED", 6},
    {"SELSTATE_UNKNOWN", 0},
    {"SELSTATE_INSTALL", 1},
    {"SELSTATE_HOLD", 2},
    {"SELSTATE_DEINSTALL", 3},
    {"SELSTATE_PURGE", 4},
    {"INSTSTATE_OK", 0},
    {"INSTSTATE_REINSTREQ", 1},
    {"INSTSTATE_HOLD", 2},
    {"INSTSTATE_HOLD_REINSTREQ", 3},
};

// Returns a new reference, or null with a Python error set. The name needs its "apt_pkg." part,
// because Python splits it at the last dot into module and class name.
PyObject *new_exception(const char *name, const char *doc, PyObject *base) {
    return PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
}

// The module's exception classes, made before the module.
bool create_exceptions() {
    // The global keeps this reference for the rest of the process, so C++ code can raise the class
    // without going through the module. With SystemError as its base, handlers written for
    // SystemError catch it too.
    PyRookError = new_exception(
        "apt_pkg.Error",
        "Exception class for most rookery exceptions.\n\nThis class replaces the use of :class:`SystemError` in "
        "previous versions\nof rookery. It inherits from :class:`SystemError`, so make sure to\ncatch this class "
        "first.\n\n.. versionadded:: 1.1",
        PyExc_SystemError);
    // A later class is not attempted after a failure, so the error that is set stays the one that
    // explains the failed import.
    if (PyRookError == nullptr)
        return false;
    PyRookWarning = new_exception("apt_pkg.Warning",
                                  "Exception class for most rookery warnings.\n\n.. versionadded:: 2.7",
                                  PyExc_Warning);
    if (PyRookWarning == nullptr)
        return false;
    // Derives from ValueError, not from apt_pkg.Error, so a handler for apt_pkg.Error does not
    // catch it.
    PyRookCacheMismatchError = new_exception(
        "apt_pkg.CacheMismatchError",
        "Raised when passing an object from a different cache to\n:class:`apt_pkg.DepCache` methods\n\n"
        ".. versionadded:: 1.6.1",
        PyExc_ValueError);
    return PyRookCacheMismatchError != nullptr;
}

// Every type of the module, readied and added under its Python name.
bool add_types(PyObject *m) {
    // The Python name is given apart from the C++ one and the two can differ: PackageManager is
    // PyPackageManager2_Type, while PyPackageManager_Type appears as _PackageManager. CacheFile is
    // not in the table, so its type gets no name in the module.
    static const struct {
        const char *name;
        PyTypeObject *type;
    } types[] = {
        {"TagSection", &PyTagSection_Type},
        {"TagFile", &PyTagFile_Type},
        {"Tag", &PyTag_Type},
        {"TagRewrite", &PyTagRewrite_Type},
        {"TagRename", &PyTagRename_Type},
        {"TagRemove", &PyTagRemove_Type},
        {"Acquire", &PyAcquire_Type},
        {"AcquireFile", &PyAcquireFile_Type},
        {"AcquireItem", &PyAcquireItem_Type},
        {"AcquireWorker", &PyAcquireWorker_Type},
        {"Cache", &PyCache_Type},
        {"Dependency", &PyDependency_Type},
        {"Description", &PyDescription_Type},
        {"PackageFile", &PyPackageFile_Type},
        {"PackageList", &PyPackageList_Type},
        {"DependencyList", &PyDependencyList_Type},
        {"Package", &PyPackage_Type},
        {"Version", &PyVersion_Type},
        {"Group", &PyGroup_Type},
        {"GroupList", &PyGroupList_Type},
        {"Cdrom", &PyCdrom_Type},
        {"Configuration", &PyConfiguration_Type},
        {"ActionGroup", &PyActionGroup_Type},
        {"DepCache", &PyDepCache_Type},
        {"ProblemResolver", &PyProblemResolver_Type},
        {"IndexFile", &PyIndexFile_Type},
        {"MetaIndex", &PyMetaIndex_Type},
        {"_PackageManager", &PyPackageManager_Type},
        {"PackageManager", &PyPackageManager2_Type},
        {"PackageManagerProgressFancy", &PyPackageManagerProgressFancy_Type},
        {"PackageRecords", &PyPackageRecords_Type},
        {"SourceRecords", &PySourceRecords_Type},
        {"SourceRecordFiles", &PySourceRecordFiles_Type},
        {"SourceList", &PySourceList_Type},
        {"HashString", &PyHashString_Type},
        {"Policy", &PyPolicy_Type},
        {"Hashes", &PyHashes_Type},
        {"AcquireItemDesc", &PyAcquireItemDesc_Type},
        {"SystemLock", &PySystemLock_Type},
        {"FileLock", &PyFileLock_Type},
        {"OrderList", &PyOrderList_Type},
        {"HashStringList", &PyHashStringList_Type},
    };
    for (const auto &t : types) {
        // Readying comes first because it fills in the type's dictionary and inherited slots.
        // Configuration has already been readied by init_module; PyType_Ready returns at once for
        // such a type. The type objects are static, so the module is given a borrowed one rather
        // than ownership.
        if (PyType_Ready(t.type) < 0 ||
            native::add_object(m, t.name, PyRef::borrow(reinterpret_cast<PyObject *>(t.type))) < 0)
            return false;
    }
    return true;
}

// The rewrite orders, the types' and the module's constants, the C API
// capsule and the version texts.
bool add_constants(PyObject *m) {
    // Each call builds a fresh Python list from the library's array of field names, and steal()
    // passes that one reference on. A script that changes the list does not change the library's
    // own order.
    if (native::add_object(m, "REWRITE_PACKAGE_ORDER", PyRef::steal(CharCharToList(TFRewritePackageOrder))) < 0 ||
        native::add_object(m, "REWRITE_SOURCE_ORDER", PyRef::steal(CharCharToList(TFRewriteSourceOrder))) < 0)
        return false;

    // These constants become attributes of the types, as in apt_pkg.Dependency.TYPE_DEPENDS, so
    // add_types() must have run before. The package manager results go on PyPackageManager_Type,
    // the one named _PackageManager.
    if (native::add_int_constants(&PyOrderList_Type, order_list_constants) < 0 ||
        native::add_int_constants(&PyAcquire_Type, acquire_constants) < 0 ||
        native::add_int_constants(&PyDependency_Type, dependency_constants) < 0 ||
        native::add_int_constants(&PyPackageManager_Type, package_manager_constants) < 0 ||
        native::add_int_constants(&PyVersion_Type, version_constants) < 0 ||
        native::add_int_constants(&PyAcquireItem_Type, acquire_item_constants) < 0 ||
        native::add_int_constants(&PyTag_Type, tag_constants) < 0)
        return false;

    // Filled before the capsule exists, so that nobody who gets the capsule can see an empty
    // table.
    fill_c_api();
    // The capsule's name must equal its path, module and attribute, or PyCapsule_Import refuses
    // it. It has no destructor, since the table is static and not to be freed. DATE and TIME are
    // fixed texts, so they are the same in every build.
    return native::add_object(m, "_C_API", PyRef::steal(PyCapsule_New(CApiTable, "apt_pkg._C_API", nullptr))) == 0 &&
           native::add_string_constants(m, {{"VERSION", pkgVersion},
                                            {"LIB_VERSION", pkgLibVersion},
                                            {"DATE", "Jan  1 1970"},
                                            {"TIME", "00:00:00"}}) == 0 &&
           native::add_int_constants(m, module_constants) == 0;
}

// Returns a new reference to the finished module, or null once a step fails. What was made before
// a failure is not all undone: types stay ready and the exception globals stay set.
PyObject *init_module() {
    // Configuration has to be ready here because the config object below is an instance of it,
    // made before add_types() runs. CacheFile is readied here because add_types() does not list
    // it. The exceptions come last in this chain but still before the module that will hold them.
    if (PyType_Ready(&PyConfiguration_Type) < 0 || PyType_Ready(&PyCacheFile_Type) < 0 ||
        aptnames::table.create() < 0 || CreateViewAttributes() < 0 || !create_exceptions())
        return nullptr;

    // The second argument is the C API version the module declares; Python warns when it differs
    // from its own. PyRef owns the module from here on, so every early return below releases it.
    PyRef module = PyRef::steal(PyModule_Create2(&module_def, 1013));
    if (!module)
        return nullptr;
    // A borrowed view of the same object for the calls below, valid as long as module holds its
    // reference.
    PyObject *m = module.get();

    // The global configuration is libapt-pkg's: borrowed, never deleted.
    if (native::add_object(m, "config", PyRef::steal(PyConfiguration_FromCpp(_config, false, nullptr))) < 0 ||
        native::add_object(m, "Error", PyRef::borrow(PyRookError)) < 0 ||
        native::add_object(m, "Warning", PyRef::borrow(PyRookWarning)) < 0 ||
        native::add_object(m, "CacheMismatchError", PyRef::borrow(PyRookCacheMismatchError)) < 0 ||
        !add_types(m) || !add_constants(m))
        return nullptr;
    // Passes the reference to the caller; returning module.get() instead would let the destructor
    // drop it.
    return module.release();
}

}  // namespace

// The import system looks this function up by name, so the part after PyInit_ must stay equal to
// the module's name. The interpreter calls it as C code, which no C++ exception may cross; that is
// why init_module runs inside guarded().
PyMODINIT_FUNC PyInit_apt_pkg(void) {
    return native::guarded([] { return init_module(); });
}
