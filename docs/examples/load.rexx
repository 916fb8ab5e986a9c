/* Load the package and check that loading worked. RxFuncAdd gives 0 when
   the function is registered. Stop on any other code: a call to a function
   that is not registered would be run as a shell command instead. */
rc = RxFuncAdd('VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs')
if rc = 60 then do
  /* The statically linked interpreter, rexx, cannot load any library. */
  say 'this interpreter cannot load external function packages:' RxFuncErrMsg()
  say 'run the procedure with regina, the interpreter that loads libVOVUZAZU.so'
  exit 1
end
if rc \= 0 then do
  /* 40: libVOVUZAZU.so was not found; RxFuncErrMsg says what the loader said. */
  say 'libVOVUZAZU.so cannot be loaded (RxFuncAdd gave' rc'):' RxFuncErrMsg()
  say 'install the vovuzazu package, or add its directory to LD_LIBRARY_PATH'
  exit 1
end
call VUMOLoadFuncs

/* RxFuncQuery gives 0 for a function the interpreter knows, 1 otherwise. */
missing = 0
names = 'VUMOCreate VUMODelete VUMOClear VUMOPut VUMOSend VUMOReceive',
        'VUMOSetMode VUMOGetMsg VUMOQuery VUMOStop'
do i = 1 to words(names)
  if RxFuncQuery(word(names, i)) \= 0 then do
    say 'not loaded:' word(names, i)
    missing = missing + 1
  end
end
if missing > 0 then exit 1
say 'all' words(names) 'functions are loaded'
exit 0
