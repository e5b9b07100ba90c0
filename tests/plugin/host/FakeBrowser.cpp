/*
 * Plays the browser side of NPAPI for plug-in tests. The constructor fills the browser function
 * table with BrowserCallbacks and builds the page: window, console, an outer window and location.
 * The callbacks reach that one instance through theBrowser, and only one FakeBrowser may exist at
 * a time. Page objects are PageObjects whose kind picks their behaviour through pageClass.
 * PageValue carries values in and out of NPVariants as copied strings and retained objects. Calls
 * queued by plug-in threads wait under the mutex until pumpOnce or pumpUntil runs them on the
 * pumping thread, and only for instances marked live with setLive.
 */
#include "FakeBrowser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace plugin_test {

namespace {

// Set by the constructor and cleared by the destructor; every callback that uses it assumes a
// FakeBrowser exists.
FakeBrowser* theBrowser = nullptr;

// A string identifier uses name and an int identifier uses number; the other field is left empty
// or 0.
struct Identifier {
    bool isString;
    std::string name;
    int32_t number;
};

// Identifiers live as long as the process, as in a browser: the tables are
// never destroyed, so they stay reachable until the very end.
std::mutex identifierMutex;
auto& stringIdentifiers = *new std::map<std::string, Identifier*>;
auto& intIdentifiers = *new std::map<int32_t, Identifier*>;

// One Identifier per name, so the same name always yields the same pointer and identifiers compare
// by pointer; operator[] inserts null for a new name, which is then filled.
NPIdentifier stringIdentifier(const NPUTF8* name) {
    std::lock_guard<std::mutex> lock(identifierMutex);
    Identifier*& id = stringIdentifiers[name];
    if (!id)
        id = new Identifier{true, name, 0};
    return id;
}

NPIdentifier intIdentifier(int32_t number) {
    std::lock_guard<std::mutex> lock(identifierMutex);
    Identifier*& id = intIdentifiers[number];
    if (!id)
        id = new Identifier{false, std::string(), number};
    return id;
}

// An NPIdentifier is the Identifier pointer itself, so only ids from stringIdentifier and
// intIdentifier may be passed here.
const Identifier& identifierOf(NPIdentifier id) {
    return *static_cast<const Identifier*>(id);
}

bool isName(NPIdentifier id, const char* name) {
    return identifierOf(id).isString && identifierOf(id).name == name;
}

// Deriving from NPObject lets an object from createObject with pageClass be cast back. elements is
// sparse by index, and calls keeps the arguments of each default invocation.
struct PageObject : NPObject {
    enum Kind { Plain, Array, Function, Window, Console };
    Kind kind = Plain;
    std::map<std::string, PageValue> properties;
    std::map<int32_t, PageValue> elements;
    std::vector<std::vector<PageValue>> calls;

    // Like a script array: elements at 0 and 4 give length 5.
    size_t length() const { return elements.empty() ? 0 : static_cast<size_t>(elements.rbegin()->first) + 1; }
};

// Valid only for objects whose class is pageClass.
PageObject* page(NPObject* object) {
    return static_cast<PageObject*>(object);
}

void setVoid(NPVariant* v) {
    v->type = NPVariantType_Void;
    // The pointer is cleared too, so a Void variant never carries an old value.
    v->value.objectValue = nullptr;
}

void setObject(NPVariant* v, NPObject* object) {
    v->type = NPVariantType_Object;
    v->value.objectValue = object;
}

// Allocating the whole PageObject here is what makes the cast in page() valid; createObject then
// sets the class and the count.
NPObject* allocatePage(NPP, NPClass*) {
    return new PageObject();
}

void deallocatePage(NPObject* object) {
    // Deleting as a PageObject destroys its maps and recorded calls.
    delete page(object);
}

bool pageHasMethod(NPObject* object, NPIdentifier name) {
    switch (page(object)->kind) {
    case PageObject::Window:
        return isName(name, "Array") || isName(name, "Object");
    case PageObject::Console:
        return isName(name, "log");
    default:
        return false;
    }
}

NPObject* newPageObject(PageObject::Kind kind);

// Window's Array and Object hand back a new object with one reference, which the caller owns
// through result. console.log takes exactly one string; every other call fails with result Void.
bool pageInvoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result) {
    setVoid(result);
    PageObject* self = page(object);
    if (self->kind == PageObject::Window && (isName(name, "Array") || isName(name, "Object"))) {
        setObject(result, newPageObject(isName(name, "Array") ? PageObject::Array : PageObject::Plain));
        return true;
    }
    if (self->kind == PageObject::Console && isName(name, "log") && count == 1 &&
        args[0].type == NPVariantType_String) {
        const NPString& s = args[0].value.stringValue;
        theBrowser->log(std::string(s.UTF8Characters, s.UTF8Length));
        return true;
    }
    return false;
}

// Calling a Function object records its arguments as PageValues (strings copied, objects retained)
// for callsOf and returns Void.
bool pageInvokeDefault(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result) {
    setVoid(result);
    PageObject* self = page(object);
    if (self->kind != PageObject::Function)
        return false;
    std::vector<PageValue> values;
    for (uint32_t i = 0; i < count; ++i)
        values.push_back(fromVariant(args[i]));
    self->calls.push_back(std::move(values));
    return true;
}

// Window names its four members, Array its length and the indices present, and Plain its string
// keys; Function and Console have none.
bool pageHasProperty(NPObject* object, NPIdentifier name) {
    PageObject* self = page(object);
    const Identifier& id = identifierOf(name);
    switch (self->kind) {
    case PageObject::Window:
        return isName(name, "console") || isName(name, "window") || isName(name, "top") ||
               isName(name, "location");
    case PageObject::Array:
        return isName(name, "length") || (!id.isString && self->elements.count(id.number));
    case PageObject::Plain:
        return id.isString && self->properties.count(id.name);
    default:
        return false;
    }
}

bool pageGetProperty(NPObject* object, NPIdentifier name, NPVariant* result) {
    setVoid(result);
    if (!pageHasProperty(object, name))
        return false;
    PageObject* self = page(object);
    const Identifier& id = identifierOf(name);
    if (self->kind == PageObject::Window)
        return false; // the browser's getproperty answers the window's members itself
    if (self->kind == PageObject::Array && isName(name, "length")) {
        result->type = NPVariantType_Int32;
        result->value.intValue = static_cast<int32_t>(self->length());
        return true;
    }
    // hasProperty succeeded above, so operator[] finds an existing entry. The result is a new copy
    // the caller frees.
    const PageValue& value = id.isString ? self->properties[id.name] : self->elements[id.number];
    *result = toVariant(value);
    return true;
}

// Arrays take only indices and Plain objects only names; a new index raises length, and setting
// "length" by name fails.
bool pageSetProperty(NPObject* object, NPIdentifier name, const NPVariant* value) {
    PageObject* self = page(object);
    const Identifier& id = identifierOf(name);
    if (self->kind == PageObject::Array && !id.isString) {
        self->elements[id.number] = fromVariant(*value);
        return true;
    }
    if (self->kind == PageObject::Plain && id.isString) {
        self->properties[id.name] = fromVariant(*value);
        return true;
    }
    return false;
}

// No invalidate, removeProperty, enumerate or construct, so memberNames on a page object is always
// empty.
NPClass pageClass = {
    NP_CLASS_STRUCT_VERSION, allocatePage,    deallocatePage,  nullptr, pageHasMethod, pageInvoke,
    pageInvokeDefault,       pageHasProperty, pageGetProperty, pageSetProperty, nullptr, nullptr, nullptr,
};

// A class without allocate gets a bare malloc'ed NPObject, which release frees with free. The
// count starts at 1, owned by the caller.
NPObject* createObject(NPP npp, NPClass* aClass) {
    NPObject* object = aClass->allocate ? aClass->allocate(npp, aClass)
                                        : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
    object->_class = aClass;
    object->referenceCount = 1;
    return object;
}

NPObject* newPageObject(PageObject::Kind kind) {
    // Page objects belong to no instance, hence no NPP.
    NPObject* object = createObject(nullptr, &pageClass);
    page(object)->kind = kind;
    return object;
}

// malloc'ed so memfree and releaseVariantValue can free it; the added NUL ends the text, and the
// length is taken from the string itself.
char* copyText(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

} // namespace

// The browser's functions as the plug-in sees them.
struct BrowserCallbacks {
    // Plain malloc and free, so memory can be allocated on one side and freed on the other.
    static void* memAlloc(uint32_t size) { return std::malloc(size); }
    static void memFree(void* ptr) { std::free(ptr); }

    static NPError getValue(NPP npp, NPNVariable variable, void* value) {
        switch (variable) {
        case NPNVWindowNPObject:
            *static_cast<NPObject**>(value) = retain(theBrowser->window);
            return NPERR_NO_ERROR;
        case NPNVSupportsWindowless:
            *static_cast<NPBool*>(value) = 1;
            return NPERR_NO_ERROR;
        default:
            // Every other variable is reported as unsupported.
            return NPERR_GENERIC_ERROR;
        }
    }

    static NPError setValue(NPP npp, NPPVariable variable, void* value) {
        // NPAPI passes this flag as the pointer value itself, so non-null means windowed. Other
        // variables are accepted and ignored.
        if (variable == NPPVpluginWindowBool)
            theBrowser->noteWindowed(npp, value != nullptr);
        return NPERR_NO_ERROR;
    }

    static bool identifierIsString(NPIdentifier id) { return identifierOf(id).isString; }
    static NPUTF8* utf8FromIdentifier(NPIdentifier id) {
        // The copy is the caller's to free with memfree; int identifiers give null.
        return identifierOf(id).isString ? copyText(identifierOf(id).name) : nullptr;
    }
    // A string identifier gives 0.
    static int32_t intFromIdentifier(NPIdentifier id) { return identifierOf(id).number; }

    static NPObject* retain(NPObject* object) {
        ++object->referenceCount;
        return object;
    }

    // At zero the object is freed the way createObject made it: by the class's deallocate, or with
    // free.
    static void release(NPObject* object) {
        if (--object->referenceCount != 0)
            return;
        if (object->_class->deallocate)
            object->_class->deallocate(object);
        else
            std::free(object);
    }

    static bool invoke(NPP, NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count,
                       NPVariant* result) {
        // result is made Void first, so the caller can free it even when the call fails or the
        // class has no invoke.
        setVoid(result);
        return object->_class->invoke && object->_class->invoke(object, name, args, count, result);
    }

    static bool invokeDefault(NPP, NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result) {
        setVoid(result);
        return object->_class->invokeDefault && object->_class->invokeDefault(object, args, count, result);
    }

    static bool getProperty(NPP, NPObject* object, NPIdentifier name, NPVariant* result) {
        setVoid(result);
        // The window's members come from windowMember and are retained for the caller, whatever
        // the window's own class says.
        if (object == theBrowser->window) {
            NPObject* member = theBrowser->windowMember(name);
            if (member)
                setObject(result, retain(member));
            return member != nullptr;
        }
        // hasProperty, where present, must agree before getProperty is asked.
        if (object->_class->hasProperty && !object->_class->hasProperty(object, name))
            return false;
        return object->_class->getProperty && object->_class->getProperty(object, name, result);
    }

    static bool setProperty(NPP, NPObject* object, NPIdentifier name, const NPVariant* value) {
        return object->_class->setProperty && object->_class->setProperty(object, name, value);
    }

    // Every variant string here comes from malloc, so free releases it. Setting Void afterwards
    // makes a second call do nothing.
    static void releaseVariantValue(NPVariant* variant) {
        if (variant->type == NPVariantType_String)
            std::free(const_cast<NPUTF8*>(variant->value.stringValue.UTF8Characters));
        else if (variant->type == NPVariantType_Object)
            release(variant->value.objectValue);
        setVoid(variant);
    }

    static void setException(NPObject*, const NPUTF8* message) {
        std::lock_guard<std::mutex> lock(theBrowser->mutex);
        // Only the last message is kept, under the mutex; null is kept as empty.
        theBrowser->lastException = message ? message : "";
    }

    // Only queued here; the function runs later on the thread that pumps.
    static void asyncCall(NPP npp, void (*function)(void*), void* data) { theBrowser->queue(npp, function, data); }

    // Counted per instance; the rect is ignored.
    static void invalidateRect(NPP npp, NPRect*) { theBrowser->noteInvalidation(npp); }
};

PageValue PageValue::of(const std::string& text) {
    PageValue v;
    v.type = NPVariantType_String;
    v.text = text;
    return v;
}

PageValue PageValue::of(double number) {
    PageValue v;
    v.type = NPVariantType_Double;
    v.number = number;
    return v;
}

PageValue PageValue::of(bool value) {
    PageValue v;
    v.type = NPVariantType_Bool;
    v.boolean = value;
    return v;
}

PageValue PageValue::of(NPObject* object) {
    PageValue v;
    v.type = NPVariantType_Object;
    BrowserCallbacks::retain(object);
    // The PageValue holds its own reference, and copies share it; the deleter drops it when the
    // last copy goes.
    v.object = std::shared_ptr<NPObject>(object, [](NPObject* o) { BrowserCallbacks::release(o); });
    return v;
}

// Int32 is kept in number but keeps its type, so toVariant gives back an int: 7 becomes 7.0 and
// returns as 7. Void and Null carry only their type.
PageValue fromVariant(const NPVariant& variant) {
    PageValue v;
    v.type = variant.type;
    switch (variant.type) {
    case NPVariantType_Bool:
        v.boolean = variant.value.boolValue;
        break;
    case NPVariantType_Int32:
        v.number = variant.value.intValue;
        break;
    case NPVariantType_Double:
        v.number = variant.value.doubleValue;
        break;
    case NPVariantType_String:
        v.text.assign(variant.value.stringValue.UTF8Characters, variant.value.stringValue.UTF8Length);
        break;
    case NPVariantType_Object:
        return PageValue::of(variant.value.objectValue);
    default:
        break;
    }
    return v;
}

// The variant is a new copy (string copied, object retained) that the caller frees with
// freeVariant.
NPVariant toVariant(const PageValue& value) {
    NPVariant v;
    setVoid(&v);
    v.type = value.type;
    switch (value.type) {
    case NPVariantType_Bool:
        v.value.boolValue = value.boolean;
        break;
    case NPVariantType_Int32:
        v.value.intValue = static_cast<int32_t>(value.number);
        break;
    case NPVariantType_Double:
        v.value.doubleValue = value.number;
        break;
    case NPVariantType_String:
        v.value.stringValue.UTF8Characters = copyText(value.text);
        v.value.stringValue.UTF8Length = static_cast<uint32_t>(value.text.size());
        break;
    case NPVariantType_Object:
        v.value.objectValue = BrowserCallbacks::retain(value.object.get());
        break;
    default:
        break;
    }
    return v;
}

void freeVariant(NPVariant& variant) {
    BrowserCallbacks::releaseVariantValue(&variant);
}

FakeBrowser::FakeBrowser() {
    // theBrowser can point at only one instance, so a second one is refused.
    if (theBrowser)
        throw std::logic_error("one FakeBrowser at a time");
    theBrowser = this;
    table.size = sizeof(table);
    // The major version goes in the high byte and the minor number in the low byte.
    table.version = (NP_VERSION_MAJOR << 8) | 27;
    table.memalloc = BrowserCallbacks::memAlloc;
    table.memfree = BrowserCallbacks::memFree;
    table.getvalue = BrowserCallbacks::getValue;
    table.setvalue = BrowserCallbacks::setValue;
    table.getstringidentifier = stringIdentifier;
    table.getintidentifier = intIdentifier;
    table.identifierisstring = BrowserCallbacks::identifierIsString;
    table.utf8fromidentifier = BrowserCallbacks::utf8FromIdentifier;
    table.intfromidentifier = BrowserCallbacks::intFromIdentifier;
    table.createobject = createObject;
    table.retainobject = BrowserCallbacks::retain;
    table.releaseobject = BrowserCallbacks::release;
    table.invoke = BrowserCallbacks::invoke;
    table.invokeDefault = BrowserCallbacks::invokeDefault;
    table.getproperty = BrowserCallbacks::getProperty;
    table.setproperty = BrowserCallbacks::setProperty;
    table.releasevariantvalue = BrowserCallbacks::releaseVariantValue;
    table.setexception = BrowserCallbacks::setException;
    table.pluginthreadasynccall = BrowserCallbacks::asyncCall;
    table.invalidaterect = BrowserCallbacks::invalidateRect;
    // window and outerWindow have the same kind; "top" yields outerWindow when the document is
    // placed below the top.
    window = newPageObject(PageObject::Window);
    console = newPageObject(PageObject::Console);
    outerWindow = newPageObject(PageObject::Window);
    location = newPageObject(PageObject::Plain);
    // The page starts as a top-level document.
    placeDocument("qrc:/src/index.html", true);
}

// Changes location.href and what "top" yields; objects already handed out stay the same.
void FakeBrowser::placeDocument(const std::string& href, bool topLevel) {
    page(location)->properties["href"] = PageValue::of(href);
    documentTopLevel = topLevel;
}

// Not retained here; getProperty retains what it hands out.
NPObject* FakeBrowser::windowMember(NPIdentifier name) const {
    if (isName(name, "console"))
        return console;
    if (isName(name, "window"))
        return window;
    if (isName(name, "top"))
        return documentTopLevel ? window : outerWindow;
    if (isName(name, "location"))
        return location;
    return nullptr;
}

FakeBrowser::~FakeBrowser() {
    // Drops the constructor's references; an object the plug-in still retains lives on until the
    // plug-in releases it.
    release(location);
    release(outerWindow);
    release(console);
    release(window);
    // Cleared last, so another FakeBrowser may be made afterwards.
    theBrowser = nullptr;
}

// Only valid while a FakeBrowser exists.
FakeBrowser& FakeBrowser::current() {
    return *theBrowser;
}

void FakeBrowser::release(NPObject* object) {
    BrowserCallbacks::release(object);
}

// The caller owns the one reference and gives it back with release.
NPObject* FakeBrowser::newFunction() {
    return newPageObject(PageObject::Function);
}

NPObject* FakeBrowser::newArray(const std::vector<std::string>& items) {
    NPObject* array = newPageObject(PageObject::Array);
    for (size_t i = 0; i < items.size(); ++i)
        page(array)->elements[static_cast<int32_t>(i)] = PageValue::of(items[i]);
    return array;
}

const std::vector<std::vector<PageValue>>& FakeBrowser::callsOf(NPObject* function) const {
    // Only Function objects record calls; others give an empty list.
    return page(function)->calls;
}

// Reads the map directly: Void when absent, and the window's members are never seen here.
PageValue FakeBrowser::propertyOf(NPObject* object, const std::string& name) const {
    auto& properties = page(object)->properties;
    auto it = properties.find(name);
    return it == properties.end() ? PageValue() : it->second;
}

std::vector<std::string> FakeBrowser::propertyNamesOf(NPObject* object) const {
    std::vector<std::string> names;
    for (const auto& entry : page(object)->properties)
        names.push_back(entry.first);
    return names;
}

size_t FakeBrowser::lengthOf(NPObject* array) const {
    // 0 for any object that is not an array.
    return page(array)->kind == PageObject::Array ? page(array)->length() : 0;
}

PageValue FakeBrowser::invoke(NPP npp, NPObject* object, const std::string& method,
                              const std::vector<PageValue>& args, std::string* exception) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Cleared first, so exception reports only what this call set.
        lastException.clear();
    }
    std::vector<NPVariant> variants;
    for (const PageValue& arg : args)
        variants.push_back(toVariant(arg));
    NPVariant result;
    PageValue answer;
    // An object of the plug-in's class runs the plug-in's invoke here. answer stays Void when the
    // call fails.
    if (BrowserCallbacks::invoke(npp, object, stringIdentifier(method.c_str()), variants.data(),
                                 static_cast<uint32_t>(variants.size()), &result)) {
        answer = fromVariant(result);
        freeVariant(result);
    }
    // The argument copies are freed only after the call, since the callee reads them during it.
    for (NPVariant& v : variants)
        freeVariant(v);
    if (exception) {
        std::lock_guard<std::mutex> lock(mutex);
        *exception = lastException;
    }
    return answer;
}

PageValue FakeBrowser::getProperty(NPP npp, NPObject* object, const std::string& name, std::string* exception) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        lastException.clear();
    }
    NPVariant result;
    PageValue answer;
    // For the window, this goes through windowMember rather than the window's class.
    if (BrowserCallbacks::getProperty(npp, object, stringIdentifier(name.c_str()), &result)) {
        answer = fromVariant(result);
        freeVariant(result);
    }
    if (exception) {
        std::lock_guard<std::mutex> lock(mutex);
        *exception = lastException;
    }
    return answer;
}

bool FakeBrowser::setProperty(NPP npp, NPObject* object, const std::string& name, const PageValue& value,
                              std::string* exception) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        lastException.clear();
    }
    NPVariant variant = toVariant(value);
    // Success needs the class to accept the value and no exception set during the call; the lock
    // is held to the end, so both are read together.
    const bool set = BrowserCallbacks::setProperty(npp, object, stringIdentifier(name.c_str()), &variant);
    freeVariant(variant);
    std::lock_guard<std::mutex> lock(mutex);
    if (exception)
        *exception = lastException;
    return set && lastException.empty();
}

std::vector<std::string> FakeBrowser::memberNames(NPObject* object) {
    std::vector<std::string> names;
    NPIdentifier* ids = nullptr;
    uint32_t count = 0;
    // Empty when the class cannot enumerate or its enumerate fails.
    if (!object->_class->enumerate || !object->_class->enumerate(object, &ids, &count))
        return names;
    for (uint32_t i = 0; i < count; ++i)
        names.push_back(identifierOf(ids[i]).name);
    // The id array came from the plug-in, freed with free to match memalloc.
    std::free(ids);
    return names;
}

size_t FakeBrowser::invalidations(NPP npp) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = invalidationsByInstance.find(npp);
    // 0 for an instance never invalidated.
    return it == invalidationsByInstance.end() ? 0 : it->second;
}

size_t FakeBrowser::invalidationsOfDeadInstances() const {
    std::lock_guard<std::mutex> lock(mutex);
    return deadInvalidations;
}

void FakeBrowser::noteInvalidation(NPP npp) {
    std::lock_guard<std::mutex> lock(mutex);
    // Invalidations after setLive(npp, false) go to deadInvalidations, so a test can see the
    // plug-in invalidating a destroyed instance.
    if (liveInstances.count(npp))
        ++invalidationsByInstance[npp];
    else
        ++deadInvalidations;
}

void FakeBrowser::setLive(NPP npp, bool live) {
    std::lock_guard<std::mutex> lock(mutex);
    // pumpOnce runs queued calls only for instances marked live here.
    if (live)
        liveInstances.insert(npp);
    else
        liveInstances.erase(npp);
}

bool FakeBrowser::windowless(NPP npp) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = windowedByInstance.find(npp);
    // True only once the plug-in has cleared its windowed flag; an unknown instance is not
    // windowless.
    return it != windowedByInstance.end() && !it->second;
}

void FakeBrowser::noteWindowed(NPP npp, bool windowed) {
    std::lock_guard<std::mutex> lock(mutex);
    windowedByInstance[npp] = windowed;
}

void FakeBrowser::queue(NPP npp, void (*function)(void*), void* data) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({npp, function, data});
    // Wakes pumpUntil and waitForQueuedCalls.
    queued.notify_all();
}

void FakeBrowser::pumpOnce() {
    std::vector<Call> now;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Taking the whole queue lets the lock go while calls run; calls they queue wait for the
        // next round.
        now.swap(calls);
    }
    for (const Call& call : now) {
        bool live;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Checked just before each call, so an instance made dead during a round skips its
            // remaining calls, which are dropped, not kept.
            live = liveInstances.count(call.npp) != 0;
        }
        if (live)
            call.function(call.data);
    }
}

// Pumps, then checks done; at the deadline done gets one last check after the final pump. Between
// rounds it waits at most 10 ms, less when a call is queued.
bool FakeBrowser::pumpUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    for (;;) {
        pumpOnce();
        if (done())
            return true;
        if (Clock::now() >= deadline)
            return done();
        // Woken by a queued call; done() may also turn true on its own (a
        // thread ending), so it is checked again after a short slice.
        std::unique_lock<std::mutex> lock(mutex);
        queued.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(10)),
                          [this] { return !calls.empty(); });
    }
}

size_t FakeBrowser::queuedCalls() const {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
}

bool FakeBrowser::waitForQueuedCalls(size_t count, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    // Counts calls still waiting, so pumping first brings the count back to 0.
    return queued.wait_until(lock, deadline, [&] { return calls.size() >= count; });
}

std::vector<std::string> FakeBrowser::consoleLines() const {
    std::lock_guard<std::mutex> lock(mutex);
    // A copy, so the caller reads it without the lock.
    return console_;
}

// Lines from console.log on the page.
void FakeBrowser::log(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    console_.push_back(line);
}

} // namespace plugin_test
