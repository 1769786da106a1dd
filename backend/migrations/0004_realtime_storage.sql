-- Tables whose changes the client follows live, and the file bucket.

alter publication supabase_realtime add table
  public.accounts_memberships, public.desktop_session_revocations, public.desktop_messages,
  public.desktop_direct_messages, public.notifications;

insert into storage.buckets (id, name, public) values ('desktop-files', 'desktop-files', false)
on conflict (id) do nothing;

-- The account an object belongs to: the first segment of its path, or
-- null when that is not an account id.
create function public.path_account(p_name text) returns uuid
language plpgsql immutable as $$
begin
  return split_part(p_name, '/', 1)::uuid;
exception when invalid_text_representation then
  return null;
end $$;

-- Objects live under "<account id>/…": members of that account read them,
-- upload new ones and remove their own.
create policy desktop_files_read on storage.objects for select to authenticated
  using (bucket_id = 'desktop-files' and public.is_account_member(public.path_account(name)));
create policy desktop_files_upload on storage.objects for insert to authenticated
  with check (bucket_id = 'desktop-files' and owner = auth.uid()
              and public.is_account_member(public.path_account(name)));
create policy desktop_files_remove on storage.objects for delete to authenticated
  using (bucket_id = 'desktop-files' and owner = auth.uid());
