#include "PrivateStack.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
    #define YARLO_ASAN_FIBERS 1
#elif defined(__has_feature)
    #if __has_feature(address_sanitizer)
        #define YARLO_ASAN_FIBERS 1
    #endif
#endif
#if defined(YARLO_ASAN_FIBERS)
    #include <sanitizer/common_interface_defs.h>
#endif

namespace
{
    struct Switch
    {
        void (*task)(void*);
        void* data;
        ucontext_t caller;
        ucontext_t callee;
        const void* callerBottom;
        size_t callerSize;
    };

    // makecontext passes only ints; the one switch in progress on this thread
    // is handed over here instead.
    thread_local Switch* t_switch = 0;

    void trampoline()
    {
        Switch* s = t_switch;
#if defined(YARLO_ASAN_FIBERS)
        __sanitizer_finish_switch_fiber(0, &s->callerBottom, &s->callerSize);
#endif
        s->task(s->data);
#if defined(YARLO_ASAN_FIBERS)
        // Null: this stack is about to be dropped, its fake frames with it.
        __sanitizer_start_switch_fiber(0, s->callerBottom, s->callerSize);
#endif
        // Returning resumes uc_link, the caller's context.
    }
}

namespace
{
    // Kept apart so that nothing live across swapcontext is modified here.
    __attribute__((noinline)) bool runSwitch(Switch& s, char* bottom, size_t size)
    {
        if (getcontext(&s.callee) != 0) return false;
        s.callee.uc_stack.ss_sp = bottom;
        s.callee.uc_stack.ss_size = size;
        s.callee.uc_link = &s.caller;
        makecontext(&s.callee, trampoline, 0);

        Switch* outer = t_switch;
        t_switch = &s;
#if defined(YARLO_ASAN_FIBERS)
        void* fakeStack = 0;
        __sanitizer_start_switch_fiber(&fakeStack, bottom, size);
#endif
        const bool ran = swapcontext(&s.caller, &s.callee) == 0;
#if defined(YARLO_ASAN_FIBERS)
        __sanitizer_finish_switch_fiber(fakeStack, 0, 0);
#endif
        t_switch = outer;
        return ran;
    }
}

bool yarlo::multiresolution::runOnPrivateStack(size_t size, void (*task)(void*), void* data)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t length = (size + page - 1) / page * page;
    // One inaccessible page below the stack turns an overrun into a fault at a
    // known place instead of silent damage to whatever lies below.
    const size_t guard = page;
    void* base = mmap(0, length + guard, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return false;
    bool ran = false;
    if (mprotect(base, guard, PROT_NONE) == 0)
    {
        Switch s;
        s.task = task;
        s.data = data;
        s.callerBottom = 0;
        s.callerSize = 0;
        ran = runSwitch(s, static_cast<char*>(base) + guard, length);
    }
    munmap(base, length + guard);
    return ran;
}
