-- Files of the desktop client live under "ephemeral/<account id>/…" (chat
-- attachments) and "projects/<project id>/…" (project files). The bucket's
-- row rules find the account of either form, and of the older
-- "<account id>/…" form.

create or replace function public.path_account(p_name text) returns uuid
language plpgsql stable security definer set search_path = public as $$
declare
  first text := split_part(p_name, '/', 1);
  second text := split_part(p_name, '/', 2);
begin
  if first = 'ephemeral' then
    return second::uuid;
  elsif first = 'projects' then
    return (select account_id from desktop_projects where id = second::uuid);
  end if;
  return first::uuid;
exception when invalid_text_representation then
  return null;
end $$;

revoke all on function public.path_account(text) from public;
grant execute on function public.path_account(text) to authenticated;
