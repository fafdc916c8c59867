// The fault guard's handler on 64-bit Windows: a call in a structured exception handling
// scope, as a compiler with __try / __except (EXCEPTION_EXECUTE_HANDLER) would make it.
//
// mingw-w64's GCC has no __try, so the function is written out here: its unwind information
// names the system's __C_specific_handler with a scope table of one record around the call.
// When anything below the call raises an exception, the dispatcher asks this frame last
// (frames nearer the fault, such as IsBadReadPtr's own handler, come first); the record's
// filter value 1 (EXCEPTION_EXECUTE_HANDLER) takes every exception, and __C_specific_handler
// unwinds the frames in between (running their cleanups) and resumes at .Lfault with this
// frame's registers restored. No global state, no vectored handler: nothing else in the
// process sees a difference.
//
// HRESULT WendmarkCallWithHandler(HRESULT (*body)(void *), void *context, HRESULT faultStatus)
//   rcx: body, rdx: context, r8d: faultStatus (Windows x64 calling convention).

    .text
    .p2align 4
    .globl  WendmarkCallWithHandler
    .def    WendmarkCallWithHandler; .scl 2; .type 32; .endef
    .seh_proc WendmarkCallWithHandler
WendmarkCallWithHandler:
    pushq   %rbx
    .seh_pushreg %rbx
    // 32 bytes of home space for the callee; with rbx pushed the stack stays 16-aligned.
    subq    $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    .seh_handler __C_specific_handler, @except
    .seh_handlerdata
    .long   1                       // one scope record:
    .rva    .Lcall                  //   begin
    .rva    .Lreturned              //   end (past the instruction after the call)
    .long   1                       //   filter: EXCEPTION_EXECUTE_HANDLER
    .rva    .Lfault                 //   where a handled exception resumes
    .text
    // rbx is callee-saved, so the unwinder brings it back to .Lfault with the status in it.
    movl    %r8d, %ebx
    movq    %rcx, %rax
    movq    %rdx, %rcx
.Lcall:
    callq   *%rax
    // The return address is the dispatcher's position for this frame: keep it inside the scope.
    nop
.Lreturned:
    addq    $32, %rsp
    popq    %rbx
    ret
.Lfault:
    movl    %ebx, %eax
    addq    $32, %rsp
    popq    %rbx
    ret
    .seh_endproc
