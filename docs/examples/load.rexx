/* Load the package and check that loading worked. */
if RxFuncAdd('VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs') \= 0 then do
  say 'libVOVUZAZU.so cannot be loaded: install it, or add its directory to LD_LIBRARY_PATH'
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
