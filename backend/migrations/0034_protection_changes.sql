-- Threads show the account's protection (its encryption mode) and a notice
-- when it changes: clients follow the settings row live.
alter publication supabase_realtime add table public.desktop_chat_settings;
