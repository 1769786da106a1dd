-- Clients that hold a chat's key share it with a member's new device as
-- soon as that device registers, so they follow registrations live.
alter publication supabase_realtime add table public.desktop_user_device_keys;
