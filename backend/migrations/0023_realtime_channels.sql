-- Private realtime channels. Presence and broadcast of an account
-- ("presence:<account id>", "broadcast:<account id>:…") are for the account's
-- members with a live session; until now a user of another tenant joined an
-- account's presence channel and read every member's status text.

create function public.may_join_channel(p_topic text) returns boolean
language plpgsql stable security definer set search_path = public as $$
declare
  kind text := split_part(p_topic, ':', 1);
  account text := split_part(p_topic, ':', 2);
begin
  if auth.uid() is null or not session_is_live() then return false; end if;
  if kind in ('presence', 'broadcast') then
    return is_account_member(account::uuid);
  end if;
  return false;
exception when invalid_text_representation then
  return false;
end $$;
grant execute on function public.may_join_channel to authenticated;

create policy desktop_channels_receive on realtime.messages for select to authenticated
  using (extension in ('presence', 'broadcast') and public.may_join_channel(realtime.topic()));
create policy desktop_channels_send on realtime.messages for insert to authenticated
  with check (extension in ('presence', 'broadcast') and public.may_join_channel(realtime.topic()));
