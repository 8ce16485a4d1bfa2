#include "PrivateStack.h"

#include <algorithm>

#include <pthread.h>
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

unsigned int yarlo::multiresolution::callerStackDepth()
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* lowest = 0;
    size_t size = 0;
    size_t guard = 0;
    const bool known = pthread_attr_getstack(&attr, &lowest, &size) == 0 && pthread_attr_getguardsize(&attr, &guard) == 0;
    pthread_attr_destroy(&attr);
    if (!known) return 0;
    // The stack grows down from here to its lowest address (and a guard there).
    const char* const top = static_cast<const char*>(__builtin_frame_address(0));
    const char* const bottom = static_cast<const char*>(lowest) + guard;
    const size_t left = top > bottom ? size_t(top - bottom) : 0;
    // What runs besides the nested levels (the reader's own frames, the C
    // library) keeps a reserve.
    const size_t reserve = size_t(64) << 10;
    if (left <= reserve) return 0;
    return static_cast<unsigned int>(std::min<size_t>(MAX_DEPTH, (left - reserve) / CALLER_STACK_BYTES_PER_LEVEL));
}
