/* After a failure, VUMOGetMsg gives the engine's message for that system:
   what happened, to which queue on which system, and what to do. */
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs

code = VUMOSend('DOCNOWHERE', '', 'lost?')
say 'send to DOCNOWHERE ->' code
if code = 0 then exit 1
message = VUMOGetMsg()
say '  message:' message
if message == '' | length(message) > 256 then exit 1

/* The message belongs to the system the failed call named. */
code = VUMOQuery('DOCNOWHERE', 'NOSYSTEM')
say 'query on system NOSYSTEM ->' code
say '  message:' VUMOGetMsg('NOSYSTEM')
if code \= 11 then exit 1
exit 0
