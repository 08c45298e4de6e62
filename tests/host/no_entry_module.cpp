/* A shared object without velto_init_module, for the loader's error. */
extern "C" int not_a_module_entry(void)
{
	return 0;
}
